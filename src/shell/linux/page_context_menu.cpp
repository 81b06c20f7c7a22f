/*
 * Goes through the engine's context menu before it is shown, asks the core about each item, and
 * keeps, removes or replaces it. An item's stock action is looked up in a table that gives the
 * core's kind and the name and label for a replacement. Replacements are menu items backed by
 * actions that call the core's reload or new_window handler when chosen. Once the items are
 * settled, stray separators are cleared, and a menu left empty is suppressed.
 */
#include "shell/linux/page_context_menu.h"

#include <functional>
#include <string>
#include <vector>

#include "shell/linux/gobject_ptr.h"

namespace corvane::shell::linux_backend {
namespace {

using shell::ContextMenuDecision;
using shell::ContextMenuItem;

// The engine's own labels, with their mnemonics, for the items we put in their place.
constexpr const char* kReloadLabel = "_Reload";

// One engine action with its kind for the core. A null name and label mean that a new-window
// request has nothing to build a replacement from, so the item is just removed.
struct Known {
  WebKitContextMenuAction action;
  ContextMenuItem item;
  const char* name;   // of the action that replaces it
  const char* label;  // of the item that replaces it
};

constexpr Known kKnown[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, ContextMenuItem::Reload, "corvane-reload", kReloadLabel},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, ContextMenuItem::OpenLinkInNewWindow,
     "corvane-open-link", "Open Link in New _Window"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, ContextMenuItem::OpenImageInNewWindow,
     "corvane-open-image", "Open _Image in New Window"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, ContextMenuItem::OpenMediaInNewWindow,
     "corvane-open-video", "Open _Video in New Window"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, ContextMenuItem::OpenMediaInNewWindow,
     "corvane-open-audio", "Open _Audio in New Window"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, ContextMenuItem::OpenFrameInNewWindow, nullptr,
     nullptr},
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, ContextMenuItem::InspectElement, nullptr, nullptr},
};

const Known* known(WebKitContextMenuAction action) {
  for (const Known& k : kKnown)
    if (k.action == action) return &k;
  // Separators and engine items outside the table end here; on_context_menu reports them to the
  // core as Other.
  return nullptr;
}

// The address an item is about, from what was under the pointer.
std::string address_for(ContextMenuItem item, WebKitHitTestResult* hit) {
  const char* uri = nullptr;
  switch (item) {
    case ContextMenuItem::OpenLinkInNewWindow:
      uri = webkit_hit_test_result_get_link_uri(hit);
      break;
    case ContextMenuItem::OpenImageInNewWindow:
      uri = webkit_hit_test_result_get_image_uri(hit);
      break;
    case ContextMenuItem::OpenMediaInNewWindow:
      uri = webkit_hit_test_result_get_media_uri(hit);
      break;
    default:
      break;
  }
  // The getters return null when the pointer was not over such an element. The empty string tells
  // the caller to build no replacement.
  return uri ? uri : "";
}

// An item that runs `run` when chosen. The action owns the function.
WebKitContextMenuItem* item_running(const char* name, const char* label, std::function<void()> run) {
  auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(name, nullptr));
  // The function is moved to the heap because it must outlast this call. The closure's destroy
  // notify deletes it, at the latest when the action is finalised.
  g_signal_connect_data(
      action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        const auto& fn = *static_cast<std::function<void()>*>(data);
        if (fn) fn();
      }),
      new std::function<void()>(std::move(run)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  return webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), label, nullptr);
}

bool is_separator(WebKitContextMenuItem* item) {
  return webkit_context_menu_item_is_separator(item) != FALSE;
}

// A removed item may leave separators at an end or two in a row.
void tidy_separators(WebKitContextMenu* menu) {
  // Collected first and removed after the walk, since removing an item during it would change the
  // list being followed.
  std::vector<WebKitContextMenuItem*> doomed;
  WebKitContextMenuItem* previous = nullptr;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    // A doomed separator does not become previous, so a run of them is judged against the last
    // kept item and its first one stays. Separator, Copy, separator, separator, Inspect, separator
    // becomes Copy, separator, Inspect.
    if (is_separator(item) && (!previous || is_separator(previous) || !node->next)) {
      doomed.push_back(item);
      continue;
    }
    previous = item;
  }
  for (WebKitContextMenuItem* item : doomed) webkit_context_menu_remove(menu, item);
  // Removing a last separator can leave another one last.
  guint count = webkit_context_menu_get_n_items(menu);
  // With Copy, separator, separator, the walk keeps the first separator, as another node follows
  // it, and drops the second. The first is then last and is removed here.
  while (count > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
    if (!is_separator(last)) break;
    webkit_context_menu_remove(menu, last);
    --count;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer data) {
  const auto& handlers = *static_cast<const shell::WebViewHandlers*>(data);
  // Without a decision handler the engine's menu is shown unchanged.
  if (!handlers.context_menu) return FALSE;
  // A copy: the menu's own list changes below.
  std::vector<WebKitContextMenuItem*> items;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next)
    items.push_back(static_cast<WebKitContextMenuItem*>(node->data));

  for (WebKitContextMenuItem* item : items) {
    const Known* k = known(webkit_context_menu_item_get_stock_action(item));
    const ContextMenuItem kind = k ? k->item : ContextMenuItem::Other;
    const ContextMenuDecision decision = handlers.context_menu(kind);
    if (decision == ContextMenuDecision::Keep) continue;

    WebKitContextMenuItem* replacement = nullptr;
    if (decision == ContextMenuDecision::Reload) {
      // Any item can become a reload, even one outside the table. It keeps its table label if it
      // has one and otherwise gets the plain reload label.
      replacement =
          item_running("corvane-reload", k && k->label ? k->label : kReloadLabel, [reload = handlers.reload] {
            if (reload) reload();
          });
    } else if (decision == ContextMenuDecision::NewWindowRequest && k && k->name && k->label) {
      const std::string address = address_for(kind, hit);
      if (!address.empty()) {
        // The handler and the address are copied into the function, because the item is chosen
        // after this signal handler has returned.
        replacement = item_running(k->name, k->label, [open_window = handlers.new_window, address] {
          if (open_window) open_window(address);
        });
      }
    }
    // Inserted while the old item is still there to mark the place: with the old item at position
    // 2, the replacement takes 2 and the old one moves to 3 before it is removed. The position is
    // looked up afresh, since earlier turns may have shifted it.
    if (replacement) {
      GList* all = webkit_context_menu_get_items(menu);
      const gint position = g_list_index(all, item);
      webkit_context_menu_insert(menu, replacement, position);
    }
    // Also reached without a replacement, as when a new-window request has no address; the item
    // then simply disappears.
    webkit_context_menu_remove(menu, item);
  }
  tidy_separators(menu);
  // An empty menu is not shown at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

// Only the pointer is stored, so the menu sees the handlers as they are when it opens. The
// const_cast merely fits the signal's untyped data argument; on_context_menu reads it back as
// const.
void attach_page_context_menu(WebKitWebView* view, const shell::WebViewHandlers& handlers) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu),
                   const_cast<shell::WebViewHandlers*>(&handlers));
}

}  // namespace corvane::shell::linux_backend
