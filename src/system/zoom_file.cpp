/*
 * Keeps a zoom percentage as a line of decimal text, with the same level check guarding both
 * directions. Loading answers a missing folder, a failed read or unusable text with the default,
 * so it has no error to report; saving does report errors.
 */
#include "system/zoom_file.h"

#include <charconv>

namespace corvane::system {

bool is_zoom_level(int percent) {
  // Steps are counted from zero, not from the minimum.
  return percent >= kZoomMinPercent && percent <= kZoomMaxPercent && percent % kZoomStepPercent == 0;
}

int parse_zoom_file(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return kZoomDefaultPercent;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  // Digits only: no sign, no "0x", no fraction.
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return kZoomDefaultPercent;
  int percent = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), percent);
  // A run of digits can still be too large for an int; "99999999999" ends here with an
  // out-of-range error.
  if (error != std::errc() || end != text.data() + text.size()) return kZoomDefaultPercent;
  // A number off the range or between steps gives the default, not the nearest level.
  return is_zoom_level(percent) ? percent : kZoomDefaultPercent;
}

std::string format_zoom_file(int percent) { return std::to_string(percent) + "\n"; }

ZoomFile::ZoomFile(Result<std::filesystem::path> data_folder, FileSystem& files)
    : data_folder_(std::move(data_folder)), files_(files) {}

int ZoomFile::load() const {
  if (!data_folder_) return kZoomDefaultPercent;
  const auto text = files_.read_file(*data_folder_ / kZoomFileName, kMaxZoomFileSize);
  return text ? parse_zoom_file(*text) : kZoomDefaultPercent;
}

Status ZoomFile::save(int percent) const {
  // Refused before the disk is touched, since load() would read such a value back as the default.
  if (!is_zoom_level(percent)) return fail("not a zoom level: " + std::to_string(percent));
  if (!data_folder_) return fail("no application data folder: " + data_folder_.error());
  if (auto made = files_.create_directories(*data_folder_); !made) return made;
  return files_.write_file(*data_folder_ / kZoomFileName, format_zoom_file(percent), kPrivateFileMode);
}

}  // namespace corvane::system
