#pragma once
// Replaces the application bundle in place with the content of a verified release archive,
// so that the bundle's path always names a complete bundle, and keeps the previous bundle
// beside it until the new version has proved healthy.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "system/file_system.h"
#include "system/local_file_system.h"
#include "updates/archive_extraction.h"

namespace corvane::updates {

inline constexpr std::string_view kInstallBusyError = "Another update is being installed right now.";
inline constexpr std::string_view kHeldAsideName = "current_app";
// Folders an installation makes beside the bundle "<name>": ".<name>.update-XXXXXX" receives
// the new bundle (and, after the exchange, holds the previous one); ".<name>.previous-XXXXXX"
// holds the previous bundle where the file system cannot exchange two folders.
inline constexpr std::string_view kReceiveInfix = ".update-";
inline constexpr std::string_view kHoldInfix = ".previous-";

// Runs "touch <bundle>" (no shell) and waits for it, so the system notices the new bundle.
void touch_bundle(const std::filesystem::path& bundle);

using TouchFunction = std::function<void(const std::filesystem::path&)>;

// Runs `<executable> --version` with no input and returns its standard output when it exits
// 0 within 15 s; otherwise the error. The time covers the output and the exit alike; then the
// probe's whole process group is killed, so nothing it started outlives it.
using VersionProbe = std::function<Result<std::string>(const std::filesystem::path& executable)>;
Result<std::string> run_version_probe(const std::filesystem::path& executable);
Result<std::string> run_version_probe_within(const std::filesystem::path& executable,
                                             std::chrono::milliseconds time_limit);

// "Corvane Portal <version>", what `--version` prints (without the line end).
std::string version_line(std::string_view version);

struct InstallOptions {
  system::FileSystem* file_system = nullptr;  // nullptr: the real one
  TouchFunction touch = touch_bundle;
  VersionProbe probe_version = run_version_probe;
  UnpackLimits limits;
  std::string app_id;  // the app the markers must name; empty: this app
};

// An installed update whose previous bundle is still kept until the new version proves
// healthy. If neither roll_back() nor finish() is called, the previous bundle is left for the
// sweep at the next start.
class PendingUpdate {
 public:
  virtual ~PendingUpdate() = default;
  // Puts the previous bundle back at the bundle's path and removes the new one.
  virtual Status roll_back() = 0;
  // The new version stays: removes the previous bundle.
  virtual void finish() = 0;
};

// An installation's claim on a folder it made beside the bundle: an exclusive lock on the open
// folder, which tells the sweep of any process of this user to leave it alone. It ends with
// the object, or with the process.
class FolderClaim {
 public:
  FolderClaim() = default;
  // Opens `folder` (no link followed) and locks it; an empty claim when either fails.
  explicit FolderClaim(const std::filesystem::path& folder);
  FolderClaim(FolderClaim&& other) noexcept;
  FolderClaim& operator=(FolderClaim&& other) noexcept;
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  ~FolderClaim();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class InstalledUpdate final : public PendingUpdate {
 public:
  InstalledUpdate(system::FileSystem& fs, std::filesystem::path bundle, std::filesystem::path previous,
                  std::filesystem::path holder, bool exchanged, FolderClaim claim = {});
  InstalledUpdate(const InstalledUpdate&) = delete;
  InstalledUpdate& operator=(const InstalledUpdate&) = delete;

  const std::filesystem::path& bundle() const { return bundle_; }
  const std::filesystem::path& previous() const { return previous_; }
  Status roll_back() override;
  void finish() override;

 private:
  system::FileSystem& fs_;
  std::filesystem::path bundle_;
  std::filesystem::path previous_;
  std::filesystem::path holder_;  // the temporary folder to remove at the end
  bool exchanged_;
  FolderClaim claim_;  // on holder_, until it is removed
  bool done_ = false;
};

// Whether an installation over `bundle` could succeed, asked before anything is downloaded:
// it is a marked bundle of this app holding only its files, and a folder can be made beside it.
Status check_install_possible(const std::filesystem::path& bundle, const InstallOptions& options = {});

// Installs the archive over the bundle at `bundle`:
//  1. the current bundle must be a marked bundle of this app holding only its listed files;
//  2. the archive is unpacked (within the limits) into a new folder beside it;
//  3. the new bundle must carry a marker for this app and `version`, hold exactly its listed
//     files, have its executable at the running one's relative path as a regular executable
//     file, and that executable's `--version` must print the new version and exit 0;
//  4. the two folders are exchanged in one step, or where the file system cannot, moved by
//     two renames with the old one put back on failure.
// Only one installation runs at a time in the process (kInstallBusyError).
Result<std::unique_ptr<InstalledUpdate>> install_bundle(std::span<const std::uint8_t> archive,
                                                        const std::filesystem::path& bundle,
                                                        std::string_view version,
                                                        const InstallOptions& options = {});

// Checks that `folder` holds a complete bundle of `app` for `version` (its marker, only its
// listed files, the executable at `executable` when that is not empty) whose executable's
// `--version` prints that version, when `probe` is given.
Status check_bundle_candidate(const std::filesystem::path& folder, std::string_view app,
                              std::string_view version, std::string_view executable,
                              const VersionProbe& probe);

struct SwappedBundle {
  std::filesystem::path previous;  // where the replaced bundle is now
  std::filesystem::path holder;    // the temporary folder that holds it
  bool exchanged = false;
  FolderClaim claim;  // on holder, so that no sweep removes it meanwhile
};

// Puts the folder `receive` (beside `bundle`) at `bundle`'s path: the two are exchanged in one
// step, or where the file system cannot, by two renames with the old one put back on failure.
Result<SwappedBundle> swap_in_bundle(system::FileSystem& fs, const std::filesystem::path& receive,
                                     const std::filesystem::path& bundle);

// Removes what a crashed installation left beside `bundle`: folders named like the ones
// above, and only those (links and files of that name are left alone). Waits for an
// installation of this process to end first, and leaves every folder that an update still
// holds a claim on, in this process or another.
void sweep_install_leftovers(const std::filesystem::path& bundle,
                             system::FileSystem& fs = system::local_file_system());

}  // namespace corvane::updates
