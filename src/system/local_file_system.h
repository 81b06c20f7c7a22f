#pragma once
// The file system seam over the real disk. Tests derive from it to make chosen steps fail.
#include "system/file_system.h"

namespace corvane::system {

class LocalFileSystem : public FileSystem {
 public:
  Result<bool> exists(const std::filesystem::path& path) override;
  Result<bool> entry_exists(const std::filesystem::path& path) override;
  Status create_directory(const std::filesystem::path& path) override;
  Status create_directories(const std::filesystem::path& path) override;
  Status write_file(const std::filesystem::path& path, std::string_view contents, unsigned mode) override;
  Status rewrite_file(const std::filesystem::path& path, std::string_view contents,
                      unsigned new_mode) override;
  Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                   unsigned mode) override;
  Status remove_file(const std::filesystem::path& path) override;
  Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) override;
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) override;
  std::error_code remove_all(const std::filesystem::path& path) override;
  Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& parent,
                                              std::string_view prefix) override;
};

// A shared instance for the running application; it holds no state.
FileSystem& local_file_system();

}  // namespace corvane::system
