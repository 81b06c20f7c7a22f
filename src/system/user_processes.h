#pragma once
// The user's own processes, as installing the app meets them: copies of the app that run from
// the folder being replaced, the installed copy started afterwards, and the desktop's cache tools.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::system {

// A process as it was found, held by a pidfd taken then: whatever is asked of it later (its
// arguments, a signal, its end) concerns that process or none, never one that took its pid
// after it ended. Without a pidfd (-1: a kernel without them, or a test's stand-in) only the
// pid is known.
class UserProcess {
 public:
  explicit UserProcess(int pid, int pidfd = -1) : pid_(pid), pidfd_(pidfd) {}
  ~UserProcess();
  UserProcess(UserProcess&& other) noexcept;
  UserProcess& operator=(UserProcess&& other) noexcept;
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;
  int pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

 private:
  int pid_;
  int pidfd_;
};

// Processes of this user, other than this one, whose program file is `executable` (the same
// file by device and inode, so another path to it counts too).
std::vector<UserProcess> processes_running(const std::filesystem::path& executable);

// The command-line arguments of the process (the program first); empty when unreadable or when
// it has ended.
std::vector<std::string> process_arguments(const UserProcess& process);

// Asks each process to end (SIGTERM, as the desktop does at log-out) and waits until all are
// gone or `timeout` has passed; true when they are gone. One that has ended meanwhile is gone:
// its pid, taken by another process since, is not signalled.
bool ask_to_quit(const std::vector<UserProcess>& processes, std::chrono::milliseconds timeout);

// Starts `program` with `args` in a session of its own, its standard streams on /dev/null,
// without waiting for it, as the desktop starts an app.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs `program` (looked up on PATH) with `args` and waits for it. An error says why it could
// not run or that it failed; a program that is not installed is an error too.
Status run_tool(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvane::system
