#pragma once
// Where the application keeps its files, computed from environment values handed in, so
// every rule can be checked without touching the real account.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::system {

inline constexpr std::string_view kNoHomeError = "Failed to find home directory";

// The values the path rules read. An empty text means "not set".
struct Environment {
  std::string home;
  std::string xdg_data_home;
  std::string xdg_config_home;
};

// The running process's values: HOME (else the account's home folder from the user
// database), XDG_DATA_HOME and XDG_CONFIG_HOME.
Environment read_environment();

// $XDG_DATA_HOME, or ~/.local/share.
Result<std::filesystem::path> linux_data_home(const Environment& env);
// $XDG_CONFIG_HOME, or ~/.config.
Result<std::filesystem::path> linux_config_home(const Environment& env);
// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
Result<std::filesystem::path> linux_data_folder(const Environment& env);
// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
Result<std::filesystem::path> linux_autostart_folder(const Environment& env);
// ~/Library/Application Support/<identifier>.
Result<std::filesystem::path> macos_data_folder(const Environment& env);
// ~/Library/LaunchAgents.
Result<std::filesystem::path> macos_launch_agents_folder(const Environment& env);

}  // namespace corvane::system
