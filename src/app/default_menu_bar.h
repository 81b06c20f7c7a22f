#pragma once
// The default application menu bar, as data: the macOS backend builds it from this model;
// the Linux window has no menu bar, only the usual shortcuts.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

enum class StandardAction {
  About,
  Services,
  Hide,
  HideOthers,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  Minimize,
  Zoom,
  Separator,
};

struct MenuBarItem {
  std::string title;  // empty for a separator
  StandardAction action;
};

struct MenuBarMenu {
  std::string title;
  std::vector<MenuBarItem> items;
  bool is_window_menu = false;
  bool is_help_menu = false;
};

// `app_name` is the name the system reports for the running application.
std::vector<MenuBarMenu> default_menu_bar(std::string_view app_name);

}  // namespace corvane::app
