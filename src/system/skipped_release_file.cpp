/*
 * Turns a release version into file text and back, with one parser deciding both what is accepted
 * on reading and what may be written. Loading turns a missing folder, a failed read and bad text
 * alike into no value, while saving reports its failures.
 */
#include "system/skipped_release_file.h"

namespace corvane::system {

std::optional<std::string> parse_skipped_release_file(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  // A non-space character exists by now, so the last one is at or after first: "0.1.2\n" gives 4 -
  // 0 + 1 = 5 characters.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  constexpr std::string_view kVersionChars =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+";
  if (text.front() < '0' || text.front() > '9') return std::nullopt;
  // Inner white space fails here: "0.1.2 beta" holds no version, "0.1.2-beta" does.
  if (text.find_first_not_of(kVersionChars) != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::string format_skipped_release_file(std::string_view version) { return std::string(version) + "\n"; }

SkippedReleaseFile::SkippedReleaseFile(Result<std::filesystem::path> data_folder, FileSystem& files)
    : data_folder_(std::move(data_folder)), files_(files) {}

std::optional<std::string> SkippedReleaseFile::load() const {
  if (!data_folder_) return std::nullopt;
  const auto text = files_.read_file(*data_folder_ / kSkippedReleaseFileName, kMaxSkippedReleaseFileSize);
  return text ? parse_skipped_release_file(*text) : std::nullopt;
}

Status SkippedReleaseFile::save(std::string_view version) const {
  const auto text = format_skipped_release_file(version);
  // The text must parse back to exactly the input, so " 0.1.2" is refused because trimming changes
  // it. The size includes the line feed, leaving 255 characters for the version.
  if (parse_skipped_release_file(text) != version || text.size() > kMaxSkippedReleaseFileSize)
    return fail("not a release version: " + std::string(version));
  if (!data_folder_) return fail("no application data folder: " + data_folder_.error());
  if (auto made = files_.create_directories(*data_folder_); !made) return made;
  return files_.write_file(*data_folder_ / kSkippedReleaseFileName, text, kPrivateFileMode);
}

Status SkippedReleaseFile::forget() const {
  if (!data_folder_) return {};
  return files_.remove_file(*data_folder_ / kSkippedReleaseFileName);
}

}  // namespace corvane::system
