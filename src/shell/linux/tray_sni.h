#pragma once
// The tray icon on Linux: a StatusNotifierItem on the session bus with its menu
// exported through libdbusmenu. Panels show it once a StatusNotifierWatcher knows it.
#include <memory>
#include <string>

#include "base/result.h"
#include "shell/shell.h"

namespace corvane::shell::linux_backend {

// Creates the icon and its menu. UI thread only (the thread that runs the default GLib main
// context), like the tray it returns, which the shell hands out behind shell::UiThreadTray. The
// item and its menu leave the bus when the tray is dropped.
Result<std::shared_ptr<shell::Tray>> create_sni_tray(shell::TraySpec definition);

// A label as a dbusmenu label: single underscores would become access-key
// markers there, so each is doubled to show it as written.
std::string dbusmenu_label(const std::string& label);

}  // namespace corvane::shell::linux_backend
