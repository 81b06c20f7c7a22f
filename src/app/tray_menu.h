#pragma once
// The tray icon's menu: ten entries, built once.
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace corvane::app {

namespace tray_ids {
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kAlerts = "alerts";
inline constexpr std::string_view kReport = "report";
inline constexpr std::string_view kReload = "reload";
inline constexpr std::string_view kAutostart = "autostart";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kQuit = "quit";
}  // namespace tray_ids

inline constexpr std::string_view kAlertsPath = "/notifications";
inline constexpr std::string_view kReportPath = "/cases/new";
inline constexpr std::string_view kMissingIconMessage = "bundle has an icon";

// The entries in menu order; `autostart_on` is the check item's first mark.
std::vector<shell::MenuEntry> tray_menu_entries(bool autostart_on);

// Only a primary-button click on its release counts.
bool is_primary_click_release(const shell::TrayClick& click);

}  // namespace corvane::app
