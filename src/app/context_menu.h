#pragma once
// What becomes of the web engine's own context-menu items in the main window. The window is a
// view onto one site: a reload goes through the connecting page like every other reload, a
// "new window" follows the new-window rules (and never opens one), and only development
// builds offer the web inspector.
#include "shell/shell.h"

namespace corvane::app {

shell::ContextMenuDecision decide_context_menu_item(shell::ContextMenuItem item, bool development_build);

}  // namespace corvane::app
