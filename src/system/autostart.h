#pragma once
// Start at login: the login-item file (on or off), the first-run default that switches it on
// once, and the tray toggle.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "system/app_paths.h"
#include "system/file_system.h"

namespace corvane::system {

enum class AutostartKind {
  LaunchAgent,   // macOS: "<product name>.plist" in ~/Library/LaunchAgents
  XdgAutostart,  // Linux: "<package name>.desktop" in the XDG autostart folder
};

inline constexpr std::string_view kFirstRunMarkerName = "autostart-set";

class AutostartService {
 public:
  // `executable` is the program the login item starts, fixed now: the running executable's
  // canonical path, or the error that prevented finding it.
  AutostartService(AutostartKind kind, const Environment& env, Result<std::filesystem::path> executable,
                   FileSystem& files);

  // True when the login-item file exists, whatever it holds.
  Result<bool> is_enabled();
  // Writes the login-item file for the executable, creating its folder when missing.
  Status enable();
  // Removes the login-item file if there is one.
  Status disable();

  // The login-item file's full path, or why it cannot be built.
  const Result<std::filesystem::path>& item_path() const { return item_path_; }
  FileSystem& file_system() { return files_; }

 private:
  std::string item_contents(const std::filesystem::path& executable) const;

  AutostartKind kind_;
  Result<std::filesystem::path> folder_;
  Result<std::filesystem::path> item_path_;
  Result<std::filesystem::path> executable_;
  FileSystem& files_;
};

// Switches start at login on the first time the application runs, and records that it did
// so in the data folder; later runs leave the user's choice alone. Errors are swallowed.
void apply_first_run_default(AutostartService& service, const Result<std::filesystem::path>& data_folder);

// The tray item's action: switches start at login over and returns the state to show.
bool toggle_autostart(AutostartService& service);

}  // namespace corvane::system
