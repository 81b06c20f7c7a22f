#include "shell/linux/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace corvane::shell::linux_backend {

namespace {

// A folder is usable only if it is ours, a real folder (no link) and closed to others.
bool is_private_folder(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
}

Result<std::string> make_random_folder(const std::string& prefix) {
  std::vector<char> templ(prefix.begin(), prefix.end());
  for (char c : std::string_view("-XXXXXX")) templ.push_back(c);
  templ.push_back('\0');
  if (!mkdtemp(templ.data()))
    return fail(std::string("cannot create a runtime folder: ") + std::strerror(errno));
  return std::string(templ.data());
}

// A folder this process can make its own files in. Another user's runtime folder, still named
// by a shell after `su`, is a folder too, but the web engine cannot make its sockets there.
bool is_usable_folder(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         ::faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

Result<std::string> ensure_runtime_dir(const std::string& name) {
  // A value left from a session that has ended (a folder that is gone, a file in its place) or
  // from another user's would end each web process at launch: it is replaced like a missing one.
  if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && *set && is_usable_folder(set))
    return std::string(set);

  const std::string base = "/tmp/" + name + "-" + std::to_string(geteuid());
  std::string folder = base;
  if (mkdir(base.c_str(), 0700) != 0) {
    // Someone else's folder, a link or a loose mode under a predictable name in /tmp is never
    // trusted; a random private one is made instead.
    if (errno != EEXIST || !is_private_folder(base)) {
      auto made = make_random_folder(base);
      if (!made) return made;
      folder = *made;
    }
  } else if (!is_private_folder(base)) {
    return fail("the runtime folder " + base + " is not private");
  }
  if (setenv("XDG_RUNTIME_DIR", folder.c_str(), 1) != 0) return fail("cannot set XDG_RUNTIME_DIR");
  return folder;
}

}  // namespace corvane::shell::linux_backend
