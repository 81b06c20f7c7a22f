#pragma once
// The remembered page zoom: a small file of its own in the application data folder, holding the
// level in percent as decimal digits and a line feed ("120\n").
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "system/file_system.h"

namespace corvane::system {

inline constexpr std::string_view kZoomFileName = "page-zoom";
inline constexpr int kZoomMinPercent = 30;
inline constexpr int kZoomMaxPercent = 300;
inline constexpr int kZoomStepPercent = 10;
inline constexpr int kZoomDefaultPercent = 100;
// A real file is four bytes; more than this is not one.
inline constexpr std::size_t kMaxZoomFileSize = 64;

// True for the levels the user can reach: 30 to 300 in steps of 10.
bool is_zoom_level(int percent);

// The level a file's text holds, or 100 when the text is not exactly one level (surrounding
// white space aside).
int parse_zoom_file(std::string_view text);
std::string format_zoom_file(int percent);

class ZoomFile {
 public:
  // `data_folder` holds the file; when it cannot be found, nothing is read or written.
  ZoomFile(Result<std::filesystem::path> data_folder, FileSystem& files);

  // The remembered level; 100 when there is none or the file is damaged.
  int load() const;
  // Replaces the file in one piece; a level out of range is refused.
  Status save(int percent) const;

 private:
  Result<std::filesystem::path> data_folder_;
  FileSystem& files_;
};

}  // namespace corvane::system
