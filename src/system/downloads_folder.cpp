/*
 * Finds the Downloads folder by reading the user-dirs.dirs file and falling back to a fixed name
 * under the home folder. The parser works on text alone and skips lines it cannot use, so an
 * unreadable file and one without a usable entry both lead to the same fallback.
 */
#include "system/downloads_folder.h"

#include <fstream>
#include <iterator>
#include <string>

namespace corvane::system {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserDirsFile = "user-dirs.dirs";
constexpr std::string_view kDownloadDirKey = "XDG_DOWNLOAD_DIR";
constexpr std::string_view kDefaultDownloadsName = "Downloads";

}  // namespace

std::optional<fs::path> download_dir_from_user_dirs(std::string_view content, const fs::path& home) {
  // Parsing goes on after a match, so the last valid assignment wins, as it would in a shell.
  std::optional<fs::path> found;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // The line is consumed before it is parsed, so a `continue` below cannot loop on it.
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);

    const auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with(kDownloadDirKey)) continue;
    line.remove_prefix(kDownloadDirKey.size());
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);

    bool relative = false;
    // The character after $HOME must end the name: "$HOMEWORK/x" is not taken for the home folder.
    if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
      relative = true;
      // The slashes have to go, because joining a path with an absolute one discards the left
      // side.
      line.remove_prefix(5);
      while (line.starts_with('/')) line.remove_prefix(1);
    } else if (!line.starts_with('/')) {
      continue;  // only $HOME-relative and absolute values are allowed
    }

    std::string value;
    // The value ends at the first unescaped quote, or at the end of the line when there is none.
    for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value.push_back(line[i]);
    }
    if (relative) {
      found = value.empty() ? home : home / value;
    } else {
      found = fs::path(value);
    }
  }
  return found;
}

std::optional<fs::path> downloads_folder(const Environment& env) {
  if (env.home.empty()) return std::nullopt;
  const fs::path home(env.home);

  fs::path config_home = home / ".config";
  if (env.xdg_config_home.starts_with('/')) config_home = env.xdg_config_home;

  std::ifstream in(config_home / kUserDirsFile, std::ios::binary);
  if (in) {
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto dir = download_dir_from_user_dirs(content, home)) return dir;
  }
  return home / kDefaultDownloadsName;
}

}  // namespace corvane::system
