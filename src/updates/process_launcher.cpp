#include "updates/process_launcher.h"

#include <cstring>

#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace corvane::updates {

Status spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string program_text = program.string();
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The spawning thread may block signals; the new application starts with none blocked.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return fail("could not prepare the new process");
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program_text.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("could not start " + program_text + ": " + std::strerror(rc));
  return {};
}

}  // namespace corvane::updates
