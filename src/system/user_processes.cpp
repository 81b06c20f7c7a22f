#include "system/user_processes.h"

#include "system/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::system {
namespace {

// Gone, or a zombie its parent has not reaped yet.
bool is_gone(int pid) {
  // Signal 0 delivers nothing and only tests for the pid. Other errors, such as EPERM, mean the
  // process exists, so only ESRCH counts as gone here.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The program name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "42 (a) b) Z 1" the last ')' is followed by a space and then the state
  // letter, at close + 2.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() &&
         (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// Through the system calls: glibc 2.36's wrappers are declared without C linkage.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_through_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Whether the process a pidfd holds has ended (a zombie has): its pidfd is readable then.
bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

bool is_gone(const UserProcess& process) {
  return process.pidfd() >= 0 ? has_ended(process.pidfd()) : is_gone(process.pid());
}

// The result points into `program` and `args`, so both must outlive the spawn call and stay
// unchanged until then. The closing null pointer ends the list.
std::vector<char*> argv_of(std::string& program, std::vector<std::string>& args) {
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

UserProcess::~UserProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

UserProcess::UserProcess(UserProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

UserProcess& UserProcess::operator=(UserProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

std::vector<UserProcess> processes_running(const std::filesystem::path& executable) {
  std::vector<UserProcess> found;
  struct stat target{};
  if (::stat(executable.c_str(), &target) != 0) return found;
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == self) continue;
    // Held first, checked after: if it is still running once the checks are done, they were
    // about this process, not one that took the pid in between.
    const int pidfd = open_pidfd(pid);
    // Gone already; any other refusal (no pidfds, or a seccomp filter that forbids them) falls
    // back to the pid rather than losing the process.
    if (pidfd < 0 && errno == ESRCH) continue;
    UserProcess process(pid, pidfd);
    struct stat owner{};
    struct stat program{};
    if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
    if (::stat((it->path() / "exe").c_str(), &program) != 0) continue;
    if (program.st_dev == target.st_dev && program.st_ino == target.st_ino && !is_gone(process))
      found.push_back(std::move(process));
  }
  return found;
}

std::vector<std::string> process_arguments(const UserProcess& process) {
  std::ifstream in("/proc/" + std::to_string(process.pid()) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  // Read from the process that was found only if it is still there now.
  if (is_gone(process)) return {};
  return args;
}

bool ask_to_quit(const std::vector<UserProcess>& processes, std::chrono::milliseconds timeout) {
  for (const auto& process : processes) {
    if (process.pidfd() >= 0)
      (void)send_through_pidfd(process.pidfd(), SIGTERM);
    else
      (void)::kill(process.pid(), SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    bool all_gone = true;
    for (const auto& process : processes) all_gone = all_gone && is_gone(process);
    if (all_gone) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const ChildSetup setup(ChildSetup::Group::NewSession, ChildSetup::Output::Discarded,
                         ChildSetup::Output::Discarded);
  std::string path = program.string();
  auto arguments = args;
  auto argv = argv_of(path, arguments);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  if (rc != 0) return fail("could not start " + path + ": " + std::strerror(rc));
  return {};
}

Status run_tool(const std::string& program, const std::vector<std::string>& args) {
  const ChildSetup setup(ChildSetup::Group::Inherited, ChildSetup::Output::Discarded,
                         ChildSetup::Output::Inherited);
  std::string name = program;
  auto arguments = args;
  auto argv = argv_of(name, arguments);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, name.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  if (rc != 0) return fail(program + " could not run: " + std::strerror(rc));
  int status = 0;
  // A signal handler can interrupt the wait, which is then taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(program + " failed");
  return {};
}

}  // namespace corvane::system
