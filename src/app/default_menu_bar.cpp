/*
 * Builds the whole menu bar as plain values in list order, calling no toolkit. The given name goes
 * into the About, Hide and Quit titles, while the first menu itself is titled with the configured
 * product name.
 */
#include "app/default_menu_bar.h"

#include "config/configuration.h"

namespace corvane::app {

std::vector<MenuBarMenu> default_menu_bar(std::string_view app_name) {
  using A = StandardAction;
  const std::string name(app_name);
  const MenuBarItem sep{"", A::Separator};
  // The trailing flags are is_window_menu, then is_help_menu: Window sets the first, Help the
  // second.
  return {
      {std::string(config::kProductName),
       {{"About " + name, A::About},
        sep,
        {"Services", A::Services},
        sep,
        {"Hide " + name, A::Hide},
        {"Hide Others", A::HideOthers},
        sep,
        {"Quit " + name, A::Quit}}},
      {"File", {{"Close Window", A::CloseWindow}}},
      {"Edit",
       {{"Undo", A::Undo},
        {"Redo", A::Redo},
        sep,
        {"Cut", A::Cut},
        {"Copy", A::Copy},
        {"Paste", A::Paste},
        {"Select All", A::SelectAll}}},
      {"View", {{"Toggle Full Screen", A::ToggleFullScreen}}},
      {"Window", {{"Minimize", A::Minimize}, {"Zoom", A::Zoom}, sep, {"Close Window", A::CloseWindow}}, true},
      {"Help", {}, false, true},
  };
}

}  // namespace corvane::app
