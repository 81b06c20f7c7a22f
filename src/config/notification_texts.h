#pragma once
// Every text the application shows in a notification.
#include <string>
#include <string_view>

#include "config/configuration.h"

namespace corvane::config::texts {

inline constexpr std::string_view kNotificationTitle = "Corvane Portal";

// Downloads.
inline std::string download_saved(std::string_view file_name) {
  return "Saved " + std::string(file_name) + " to Downloads.";
}
inline constexpr std::string_view kDownloadSavedNoName = "Saved to Downloads.";
inline constexpr std::string_view kDownloadFailed = "The download did not finish.";

// Manual update check.
inline std::string latest_version() { return "You have the latest version (" + std::string(kVersion) + ")."; }
inline constexpr std::string_view kUpdateCheckFailed = "Could not check for updates right now.";
// A manual check that finds a release for a copy the system's package manager installed.
inline std::string update_from_package_manager(std::string_view version) {
  return "Corvane Portal " + std::string(version) +
         " is available. Your system's software updates will install it.";
}
// A check from the tray while another check runs: that one's outcome follows.
inline constexpr std::string_view kUpdateCheckRunning =
    "Already checking for updates. You will be told what it finds.";

}  // namespace corvane::config::texts
