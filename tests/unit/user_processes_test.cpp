#include "system/user_processes.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <iterator>

#include "support/skip_or_fail.h"
#include "support/temp_folder.h"

namespace corvane::system {
namespace {

namespace fs = std::filesystem;

// A copy of sleep(1) of its own, so that only the processes this test starts run it.
class SleepCopy {
 public:
  SleepCopy() { fs::copy_file("/bin/sleep", program_); }
  const fs::path& program() const { return program_; }
  pid_t start() const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program_.c_str(), program_.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

 private:
  test::TempFolder temp_;
  fs::path program_ = temp_ / "corvane-portal";
};

// Waits until `pid` runs `program` (the exec is done), up to a few seconds.
bool runs(pid_t pid, const fs::path& program) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::equivalent(fs::path("/proc") / std::to_string(pid) / "exe", program, ec)) return true;
    ::usleep(10000);
  }
  return false;
}

// A child that waits for a signal, created with exactly `pid` (clone3's set_tid, which needs
// root); -1 when that pid could not be had.
pid_t child_with_pid(pid_t pid) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
  args.set_tid_size = 1;
  const long made = ::syscall(SYS_clone3, &args, sizeof args);
  if (made == 0) {
    while (true) ::pause();
  }
  return static_cast<pid_t>(made);
}

TEST(UserProcesses, FindsTheCopiesRunningAProgramAndTheirArguments) {
  SleepCopy copy;
  const pid_t pid = copy.start();
  ASSERT_TRUE(runs(pid, copy.program()));
  const auto found = processes_running(copy.program());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid(), pid);
  EXPECT_GE(found[0].pidfd(), 0);
  EXPECT_EQ(process_arguments(found[0]), (std::vector<std::string>{copy.program().string(), "60"}));

  EXPECT_TRUE(ask_to_quit(found, std::chrono::seconds(10)));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(processes_running(copy.program()).empty());
}

TEST(UserProcesses, AProcessThatEndedIsNotConfusedWithTheOneThatTookItsPid) {
  CORVANE_SKIP_UNLESS(::geteuid() == 0, "needs root to make a process with a chosen pid");
  SleepCopy copy;
  const pid_t pid = copy.start();
  ASSERT_TRUE(runs(pid, copy.program()));
  const auto found = processes_running(copy.program());
  ASSERT_EQ(found.size(), 1u);

  // It ends while the installation copies and probes; its pid goes to another process.
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  const pid_t successor = child_with_pid(pid);
  ASSERT_EQ(successor, pid) << "the pid was taken by something else meanwhile";

  EXPECT_TRUE(process_arguments(found[0]).empty()) << "the successor's arguments are not the found one's";
  EXPECT_TRUE(ask_to_quit(found, std::chrono::seconds(2))) << "the found process is gone";
  int status = 0;
  EXPECT_EQ(::waitpid(successor, &status, WNOHANG), 0) << "the successor was signalled";
  ::kill(successor, SIGKILL);
  ::waitpid(successor, nullptr, 0);
}

// Where pidfds are refused (an older container runtime's seccomp filter answers EPERM), the
// running copies are still found and asked to quit, by pid.
TEST(UserProcesses, APidfdRefusedBySeccompFallsBackToThePid) {
  SleepCopy copy;
  const pid_t pid = copy.start();
  ASSERT_TRUE(runs(pid, copy.program()));
  const pid_t checker = ::fork();
  if (checker == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(10);
    const auto found = processes_running(copy.program());
    if (found.size() != 1) ::_exit(11);
    if (found[0].pid() != pid || found[0].pidfd() != -1) ::_exit(12);
    ::_exit(ask_to_quit(found, std::chrono::seconds(10)) ? 0 : 13);
  }
  int checked = 0;
  ASSERT_EQ(::waitpid(checker, &checked, 0), checker);
  int status = 0;
  if (!(WIFEXITED(checked) && WEXITSTATUS(checked) == 0)) ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(checked) && WEXITSTATUS(checked) == 0)
      << "status " << WEXITSTATUS(checked) << " (10 no filter, 11 not found, 12 not by pid, 13 not asked)";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
}  // namespace corvane::system
