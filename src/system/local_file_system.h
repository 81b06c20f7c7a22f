#pragma once
// The file system seam over the real disk.
#include "system/file_system.h"

namespace corvane::system {

class LocalFileSystem final : public FileSystem {
 public:
  Result<bool> exists(const std::filesystem::path& path) override;
  Status create_directory(const std::filesystem::path& path) override;
  Status create_directories(const std::filesystem::path& path) override;
  Status write_file(const std::filesystem::path& path, std::string_view contents) override;
  Status remove_file(const std::filesystem::path& path) override;
  Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) override;
};

// A shared instance for the running application; it holds no state.
FileSystem& local_file_system();

}  // namespace corvane::system
