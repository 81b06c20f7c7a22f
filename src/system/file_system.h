#pragma once
// The file operations the system services need, behind one seam so tests can make any of
// them fail (a full disk, a refused rename, an unreadable folder).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace corvane::system {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // True when something exists at `path` (symbolic links followed); an error when the
  // question cannot be answered (for example a folder on the way cannot be searched).
  virtual Result<bool> exists(const std::filesystem::path& path) = 0;
  // Creates the one folder (mode 0777 before the file-creation mask); its parent must exist.
  // An existing folder is success.
  virtual Status create_directory(const std::filesystem::path& path) = 0;
  // Creates the folder and every missing parent (mode 0777 before the file-creation mask).
  virtual Status create_directories(const std::filesystem::path& path) = 0;
  // Replaces the file with `contents` in one piece: readers see the old or the new file,
  // never a part of it.
  virtual Status write_file(const std::filesystem::path& path, std::string_view contents) = 0;
  // Removes the file; a file that is already gone is success.
  virtual Status remove_file(const std::filesystem::path& path) = 0;
  // Reads the whole file; a file longer than `max_bytes` is an error.
  virtual Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) = 0;
};

}  // namespace corvane::system
