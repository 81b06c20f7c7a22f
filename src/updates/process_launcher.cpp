#include "updates/process_launcher.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::updates {
namespace {

// True once the child has ended (and is reaped), or is no child of ours any more.
bool child_ended(int pid) {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return ::kill(pid, 0) != 0;
  }
}

}  // namespace

Result<int> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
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
  return static_cast<int>(pid);
}

bool process_listens_on(int pid, const std::string& socket_path) {
  // The socket table of the process's network namespace names each bound path with its inode.
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
  if (!table) return false;
  std::set<std::string> inodes;
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    // 01: unconnected, as a listening socket is.
    if (path == socket_path && state == "01") inodes.insert(inode);
  }
  if (inodes.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    char target[128];
    const std::string link = fd_dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (text.starts_with("socket:[") && text.ends_with("]") &&
        inodes.contains(std::string(text.substr(8, text.size() - 9)))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool wait_until_healthy(int pid, const std::string& socket_path, const shell::StopSignal& stop,
                        const HealthLimits& limits) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::optional<clock::time_point> held_since;
  while (true) {
    if (child_ended(pid)) return false;
    const auto now = clock::now();
    if (process_listens_on(pid, socket_path)) {
      if (!held_since) held_since = now;
      if (now - *held_since >= limits.settle) return true;
    } else {
      held_since.reset();
    }
    if (now - start >= limits.total) return false;
    if (stop.stop_requested()) return held_since.has_value();
    std::unique_lock lock(stop.mutex());
    stop.cv().wait_for(lock, limits.poll, [&] { return stop.stopped_locked(); });
  }
}

void end_process(int pid) {
  if (child_ended(pid)) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_ended(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace corvane::updates
