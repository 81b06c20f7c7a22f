/*
 * Describes the tray menu as plain data and decides which icon clicks count. Entries are tied to
 * their actions only by the ids in tray_ids, while the labels take the product name and version
 * from the configuration.
 */
#include "app/tray_menu.h"

#include "config/configuration.h"

namespace corvane::app {

std::vector<shell::MenuEntry> tray_menu_entries(bool autostart_on) {
  using shell::MenuEntryKind;
  // A string, because a literal and a string_view cannot be joined with +.
  const std::string product(config::kProductName);
  return {
      {MenuEntryKind::Item, std::string(tray_ids::kOpen), "Open " + product, true, false},
      {MenuEntryKind::Item, std::string(tray_ids::kAlerts), "Alerts", true, false},
      {MenuEntryKind::Item, std::string(tray_ids::kReport), "File a Report", true, false},
      {MenuEntryKind::Item, std::string(tray_ids::kReload), "Reload", true, false},
      {MenuEntryKind::Separator, "", "", true, false},
      {MenuEntryKind::CheckItem, std::string(tray_ids::kAutostart), "Start with computer", true,
       autostart_on},
      {MenuEntryKind::Item, std::string(tray_ids::kUpdate), "Check for updates", true, false},
      {MenuEntryKind::Item, std::string(tray_ids::kVersion), "Version " + std::string(config::kVersion),
       false, false},
      {MenuEntryKind::Separator, "", "", true, false},
      {MenuEntryKind::Item, std::string(tray_ids::kQuit), "Quit " + product, true, false},
  };
}

// Kind, button and state must all match: the press half of a left click gives false, so one press
// and release counts once.
bool is_primary_click_release(const shell::TrayClick& click) {
  return click.kind == shell::TrayClick::Kind::Click && click.button == shell::MouseButton::Left &&
         click.state == shell::MouseButtonState::Up;
}

}  // namespace corvane::app
