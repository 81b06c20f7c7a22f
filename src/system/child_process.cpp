/*
 * Prepares the file actions and attributes that posix_spawn applies to a child before its program
 * runs. The constructor fills both objects, callers read them through the const accessors, and the
 * destructor releases them, so a ChildSetup must outlive the spawn call that uses it.
 */
#include "system/child_process.h"

#include <csignal>

#include <fcntl.h>

namespace corvane::system {

ChildSetup::ChildSetup(Group group, Output out, Output err, int stdout_fd) {
  posix_spawn_file_actions_init(&actions_);
  posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1);
  else if (out == Output::Discarded)
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
  if (err == Output::Discarded) posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_init(&attributes_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes_, &none);
  // posix_spawn ignores an attribute whose flag is not set, so the signal mask and the group each
  // need their bit here.
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (group == Group::Own) {
    // A group of its own, so that whatever it starts can be ended with it.
    posix_spawnattr_setpgroup(&attributes_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (group == Group::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attributes_, flags);
}

ChildSetup::~ChildSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attributes_);
}

}  // namespace corvane::system
