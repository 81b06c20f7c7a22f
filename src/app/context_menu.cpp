/*
 * Maps each kind of web engine menu item to a decision through one switch that keeps no state. The
 * result depends on the build only for the inspector item, which is removed outside development
 * builds.
 */
#include "app/context_menu.h"

namespace corvane::app {

using shell::ContextMenuDecision;
using shell::ContextMenuItem;

ContextMenuDecision decide_context_menu_item(ContextMenuItem item, bool development_build) {
  switch (item) {
    case ContextMenuItem::Reload:
      return ContextMenuDecision::Reload;
    case ContextMenuItem::OpenLinkInNewWindow:
    case ContextMenuItem::OpenImageInNewWindow:
    case ContextMenuItem::OpenMediaInNewWindow:
      return ContextMenuDecision::NewWindowRequest;
    case ContextMenuItem::OpenFrameInNewWindow:
      // The engine names no address for it, so the new-window rules cannot be applied.
      return ContextMenuDecision::Remove;
    case ContextMenuItem::InspectElement:
      return development_build ? ContextMenuDecision::Keep : ContextMenuDecision::Remove;
    case ContextMenuItem::Other:
      return ContextMenuDecision::Keep;
  }
  // Reached only by a value that no case names; such an item is kept, like Other.
  return ContextMenuDecision::Keep;
}

}  // namespace corvane::app
