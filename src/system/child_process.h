#pragma once

#include <spawn.h>

namespace corvane::system {

// How a child of ours starts: standard input from /dev/null and no signal blocked, whatever the
// starting thread had. The rest is the caller's: where the output goes and which group or
// session the child leads.
class ChildSetup {
 public:
  enum class Group { Inherited, Own, NewSession };
  enum class Output { Inherited, Discarded };

  // stdout_fd >= 0 is the child's standard output (dup'ed); otherwise `out` decides.
  ChildSetup(Group group, Output out, Output err, int stdout_fd = -1);
  ~ChildSetup();
  ChildSetup(const ChildSetup&) = delete;
  ChildSetup& operator=(const ChildSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

}  // namespace corvane::system
