#include "shell/linux/no_replace_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::shell::linux_backend {

Status move_without_replacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int rename_error = errno;
  if (rename_error == EEXIST) return fail(to + " already exists");
  // File systems without RENAME_NOREPLACE: a hard link fails just as atomically on an
  // existing name.
  if (rename_error != EINVAL && rename_error != ENOSYS && rename_error != EOPNOTSUPP)
    return fail("cannot move " + from + " to " + to + ": " + std::strerror(rename_error));
  if (link(from.c_str(), to.c_str()) != 0) {
    const int link_error = errno;
    if (link_error == EEXIST) return fail(to + " already exists");
    return fail("cannot move " + from + " to " + to + ": " + std::strerror(link_error));
  }
  unlink(from.c_str());
  return {};
}

}  // namespace corvane::shell::linux_backend
