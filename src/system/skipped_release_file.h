#pragma once
// The release version that was installed, failed to start and was rolled back: a small file of
// its own in the application data folder, holding the version text and a line feed ("0.1.2\n").
// It keeps that version from being installed again after a restart.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "system/file_system.h"

namespace corvane::system {

inline constexpr std::string_view kSkippedReleaseFileName = "skipped-release";
// A version text is a few dozen bytes; more than this is not one.
inline constexpr std::size_t kMaxSkippedReleaseFileSize = 256;

// The version a file's text holds: one word of the characters a release version is written
// with, starting with a digit (surrounding white space aside); anything else holds none.
std::optional<std::string> parse_skipped_release_file(std::string_view text);
std::string format_skipped_release_file(std::string_view version);

class SkippedReleaseFile {
 public:
  // `data_folder` holds the file; when it cannot be found, nothing is read or written.
  SkippedReleaseFile(Result<std::filesystem::path> data_folder, FileSystem& files);

  // The recorded version; none when there is no file or it is damaged or unreadable.
  std::optional<std::string> load() const;
  // Replaces the file in one piece; a text that is not a version is refused.
  Status save(std::string_view version) const;
  // Removes the file; no file is success.
  Status forget() const;

 private:
  Result<std::filesystem::path> data_folder_;
  FileSystem& files_;
};

}  // namespace corvane::system
