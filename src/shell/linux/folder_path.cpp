#include "shell/linux/folder_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace corvane::shell::linux_backend {
namespace {

bool is_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What stands where a folder should be, or why none could be made there.
std::string what_is_wrong(const std::string& path, int error) {
  struct stat st{};
  if (error != EEXIST || ::lstat(path.c_str(), &st) != 0) return std::strerror(error);
  if (S_ISLNK(st.st_mode)) return "a link that leads to no folder is in its place";
  if (S_ISREG(st.st_mode)) return "a file is in its place";
  return "something other than a folder is in its place";
}

}  // namespace

Status make_folder_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("not an absolute folder: " + path);
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;  // "//" or a trailing slash
    const std::string folder = path.substr(0, end);
    if (::mkdir(folder.c_str(), 0700) == 0) continue;
    const int error = errno;
    // Some file systems answer with another error where the folder exists.
    if (is_folder(folder)) continue;
    return fail("cannot make the folder " + folder + ": " + what_is_wrong(folder, error));
  }
  return {};
}

}  // namespace corvane::shell::linux_backend
