#pragma once
// The file operations the core needs (its own files, downloads, installing an update), behind
// one seam so tests can make any of them fail (a full disk, a refused rename, an unreadable
// folder, a folder full of taken names).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace corvane::system {

// Every file is made with its mode given, never left to the file-creation mask, which another
// thread's library may have cleared for a moment. The app's own files are this user's only.
inline constexpr unsigned kPrivateFileMode = 0600;
// What the desktop reads: the menu entry, icons, metainfo, the start-at-login entry.
inline constexpr unsigned kDesktopFileMode = 0644;
// Folders are never writable by others, whatever the mask.
inline constexpr unsigned kFolderMode = 0755;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // True when something exists at `path` (symbolic links followed); an error when the
  // question cannot be answered (for example a folder on the way cannot be searched).
  virtual Result<bool> exists(const std::filesystem::path& path) = 0;
  // True when there is an entry named `path`: a symbolic link counts itself, even one that
  // points nowhere. An error when the question cannot be answered.
  virtual Result<bool> entry_exists(const std::filesystem::path& path) = 0;
  // Creates the one folder (kFolderMode, or less under the file-creation mask); its parent must
  // exist. An existing folder is success.
  virtual Status create_directory(const std::filesystem::path& path) = 0;
  // Creates the folder and every missing parent, each as create_directory does.
  virtual Status create_directories(const std::filesystem::path& path) = 0;
  // Replaces the file with `contents` in one piece: readers see the old or the new file,
  // never a part of it. The file gets exactly `mode`.
  virtual Status write_file(const std::filesystem::path& path, std::string_view contents, unsigned mode) = 0;
  // Replaces the contents of the file `path` names, whole: a link is followed and stays a link,
  // the file keeps its mode. A missing file is created with exactly `new_mode`.
  virtual Status rewrite_file(const std::filesystem::path& path, std::string_view contents,
                              unsigned new_mode) = 0;
  // Copies the regular file `from` (not a link) to the new file `to` with exactly `mode`,
  // flushed to the disk.
  virtual Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                           unsigned mode) = 0;
  // Removes the file; a file that is already gone is success.
  virtual Status remove_file(const std::filesystem::path& path) = 0;
  // Reads the whole file; a file longer than `max_bytes` is an error.
  virtual Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) = 0;

  // The steps of replacing a folder. They return the system's error code, because callers
  // treat a permission error or a file system that cannot exchange differently.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Swaps two paths in one step; std::errc::function_not_supported where the file system
  // cannot.
  virtual std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
  // Removes the path and everything below it; a path that is already gone is success.
  virtual std::error_code remove_all(const std::filesystem::path& path) = 0;
  // A new, empty folder inside `parent` whose name starts with `prefix`.
  virtual Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& parent,
                                                      std::string_view prefix) = 0;
};

}  // namespace corvane::system
