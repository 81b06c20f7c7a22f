#pragma once
// The private folders that hold downloads while they run, and the removal of those that earlier
// runs left behind.
//
// A running download keeps an exclusive lock (flock) on its folder's descriptor. The start-up
// clean-up removes only folders it can lock itself, so a download in progress, in this instance
// or in any other process, is never taken away.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::shell::linux_backend {

// Prefix of the private folder that holds a download while it runs; six characters of
// [A-Za-z0-9] follow it.
inline constexpr std::string_view kPartialFolderPrefix = ".corvane-partial-";

// Whether `name` is exactly the name of one of our partial folders.
bool is_partial_folder_name(std::string_view name);

class PartialFolder {
 public:
  // A new 0700 folder in `parent`, locked for as long as this object lives.
  static Result<PartialFolder> create(const std::filesystem::path& parent);

  PartialFolder() = default;
  PartialFolder(PartialFolder&& other) noexcept;
  PartialFolder& operator=(PartialFolder&& other) noexcept;
  PartialFolder(const PartialFolder&) = delete;
  PartialFolder& operator=(const PartialFolder&) = delete;
  // Releases the lock; the folder itself stays unless remove() ran.
  ~PartialFolder();

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }

  // Removes what a download left in the folder (never following a link) and the folder.
  void remove();

 private:
  void release();

  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes from `folder` (the Downloads folder) every partial folder that earlier runs left:
// only entries named exactly as ours, real folders (not links) owned by this user, that no
// running download holds. Inside them only files and links are removed, never followed; a
// folder holding anything else is left alone. Returns how many folders were removed.
std::size_t remove_stale_partial_folders(const std::filesystem::path& folder);

}  // namespace corvane::shell::linux_backend
