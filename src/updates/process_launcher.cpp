#include "updates/process_launcher.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

int take_start_report_fd() {
  const char* value = std::getenv(std::string(kStartReportVariable).c_str());
  if (value == nullptr) return -1;
  const std::string text(value);
  ::unsetenv(std::string(kStartReportVariable).c_str());
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3) return -1;
  struct stat st{};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_WRONLY)
    return -1;
  // Nothing this process starts (the web engine's helpers, a later relaunch) may hold it.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

void send_start_report(int& fd, StartReport report) {
  if (fd < 0) return;
  // The process that started this one may be gone; its closed end must not end this one with
  // SIGPIPE. The signal is held back in this thread and, if raised, taken off again.
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) == 0;
  const char byte = static_cast<char>(report);
  ssize_t written = 0;
  while ((written = ::write(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (masked) {
    if (written < 0 && errno == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
      const timespec no_wait{0, 0};
      (void)::sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ::close(fd);
  fd = -1;
}

Result<int> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          int report_fd) {
  std::string program_text = program.string();
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child's environment: this one's, with the report descriptor named when there is one.
  std::vector<std::string> variables;
  const std::string prefix = std::string(kStartReportVariable) + "=";
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) variables.emplace_back(*e);
  if (report_fd >= 0) variables.push_back(prefix + std::to_string(report_fd));
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return fail("could not prepare the new process");
  // Duplicating a descriptor onto itself clears its close-on-exec flag for the child only.
  if (report_fd >= 0 && posix_spawn_file_actions_adddup2(&actions, report_fd, report_fd) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail("could not prepare the new process");
  }
  // The spawning thread may block signals; the new application starts with none blocked.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail("could not prepare the new process");
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("could not start " + program_text + ": " + std::strerror(rc));
  return static_cast<int>(pid);
}

StartReportPipe::StartReportPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

StartReportPipe::~StartReportPipe() {
  close_write_end();
  if (read_fd_ >= 0) ::close(read_fd_);
}

void StartReportPipe::close_write_end() {
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

RelaunchHealth wait_until_healthy(int pid, int report_fd, const base::StopSignal& stop,
                                  const HealthLimits& limits) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::optional<clock::time_point> up_since;
  int fd = report_fd;  // -1 once the child's end is closed
  while (true) {
    // Waits for the report or the poll interval, whichever comes first.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limits.poll.count()));
    if (ready > 0 && fd >= 0) {
      char byte = 0;
      const ssize_t n = ::read(fd, &byte, 1);
      if (n == 1 && byte == static_cast<char>(StartReport::HandedOver)) return RelaunchHealth::HandedOver;
      if (n == 1 && byte == static_cast<char>(StartReport::Up) && !up_since) up_since = clock::now();
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) fd = -1;
    }
    if (child_ended(pid)) return RelaunchHealth::Failed;
    // Its end closed without a word: it will never report.
    if (fd < 0 && !up_since) return RelaunchHealth::Failed;
    const auto now = clock::now();
    if (up_since && now - *up_since >= limits.settle) return RelaunchHealth::Healthy;
    if (!up_since && now - start >= limits.report) return RelaunchHealth::Failed;
    if (stop.stop_requested()) return up_since ? RelaunchHealth::Healthy : RelaunchHealth::Failed;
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
