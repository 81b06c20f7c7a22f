#pragma once
// Replaces the application bundle in place with the content of a verified release archive.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

#include "shell/result.h"

namespace corvane::updates {

inline constexpr std::string_view kInstallBusyError = "Another update is being installed right now.";
inline constexpr std::string_view kHeldAsideName = "current_app";

// The file-system steps of an installation, behind a seam so tests can make one fail.
class InstallFileSystem {
 public:
  virtual ~InstallFileSystem() = default;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual std::error_code remove_all(const std::filesystem::path& path) = 0;
  // A new, empty folder inside `parent` whose name starts with `prefix`.
  virtual Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& parent,
                                                      std::string_view prefix) = 0;
};

InstallFileSystem& real_install_file_system();

// Runs "touch <bundle>" (no shell) and waits for it, so the system notices the new bundle.
void touch_bundle(const std::filesystem::path& bundle);

using TouchFunction = std::function<void(const std::filesystem::path&)>;

// Unpacks into a new folder beside the bundle (same file system, so renames work), moves the
// current bundle aside into a second one as "current_app", renames the new one into place and
// removes both folders. A failing final rename puts the old bundle back. A permission error
// fails the installation (no elevation on this platform). Only one installation runs at a
// time in the process: a second concurrent one fails at once with kInstallBusyError rather
// than replacing the bundle a second time behind the first one's relaunch.
Status install_bundle(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle,
                      InstallFileSystem& fs = real_install_file_system(),
                      const TouchFunction& touch = touch_bundle);

}  // namespace corvane::updates
