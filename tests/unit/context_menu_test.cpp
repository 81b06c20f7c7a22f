/*
 * Checks by table what becomes of each listed engine menu item, once for release and once for
 * development.
 */
#include "app/context_menu.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using enum shell::ContextMenuDecision;
using Item = shell::ContextMenuItem;

TEST(ContextMenu, EngineItemsAreKeptRemovedOrReplaced) {
  struct Case {
    shell::ContextMenuItem item;
    shell::ContextMenuDecision release;
    shell::ContextMenuDecision development;
  };
  // Only InspectElement depends on the mode. Opening a link, image or media in a new window
  // becomes a window request, while the same action for a frame is removed in both modes.
  const Case cases[] = {
      {Item::Reload, Reload, Reload},
      {Item::OpenLinkInNewWindow, NewWindowRequest, NewWindowRequest},
      {Item::OpenImageInNewWindow, NewWindowRequest, NewWindowRequest},
      {Item::OpenMediaInNewWindow, NewWindowRequest, NewWindowRequest},
      {Item::OpenFrameInNewWindow, Remove, Remove},
      {Item::InspectElement, Remove, Keep},
      {Item::Other, Keep, Keep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_context_menu_item(c.item, false), c.release) << static_cast<int>(c.item);
    EXPECT_EQ(decide_context_menu_item(c.item, true), c.development) << static_cast<int>(c.item);
  }
}

}  // namespace
}  // namespace corvane::app
