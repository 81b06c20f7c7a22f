// Watching a relaunched process: it is healthy when it reports that it is up over the pipe it
// was given and keeps running; ending, staying silent or handing its launch over is not.
#include "updates/process_launcher.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "update_test_support.h"

namespace corvane::updates {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A shell child that finds its report descriptor through the variable, as the app does, then
// follows `script` ("$R" is the descriptor). One that runs on is ended by the test.
Result<int> start_child(const StartReportPipe& pipe, const std::string& script) {
  const std::string code =
      "R=\"$" + std::string(kStartReportVariable) + "\"; [ -n \"$R\" ] || exit 7; " + script;
  return spawn_process("/bin/sh", {"-c", code}, pipe.write_end());
}

TEST(ProcessHealth, TheReportAndTheChildsLifeDecide) {
  const base::StopSignal never;
  const std::string wait_forever = "while :; do sleep 1; done";
  const struct {
    const char* name;
    std::string script;
    HealthLimits limits;
    RelaunchHealth expected;
  } cases[] = {
      // Long report and settle limits where the answer must come from the child's end, so a
      // slow machine cannot change it.
      {"reports up and runs on",
       "printf u >&$R; " + wait_forever,
       {60s, 300ms, 20ms},
       RelaunchHealth::Healthy},
      {"ends at once without a word", "exit 1", {60s, 60s, 20ms}, RelaunchHealth::Failed},
      {"reports up, then ends before it settled",
       "printf u >&$R; exit 0",
       {60s, 60s, 20ms},
       RelaunchHealth::Failed},
      {"closes the pipe without a report and runs on",
       "eval \"exec $R>&-\"; " + wait_forever,
       {60s, 60s, 20ms},
       RelaunchHealth::Failed},
      {"runs but never reports", wait_forever, {300ms, 60s, 20ms}, RelaunchHealth::Failed},
      {"hands its launch over", "printf h >&$R; exit 0", {60s, 60s, 20ms}, RelaunchHealth::HandedOver},
      {"an unknown byte is no report",
       "printf x >&$R; " + wait_forever,
       {300ms, 60s, 20ms},
       RelaunchHealth::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartReportPipe pipe;
    ASSERT_TRUE(pipe.ok());
    const auto pid = start_child(pipe, c.script);
    ASSERT_TRUE(pid) << pid.error();
    pipe.close_write_end();
    EXPECT_EQ(wait_until_healthy(*pid, pipe.read_end(), never, c.limits), c.expected);
    end_process(*pid);
    EXPECT_NE(::kill(*pid, 0), 0) << "ended and reaped";
  }
}

TEST(ProcessHealth, TheChildGetsTheReportDescriptorAndNoOtherOfOurs) {
  StartReportPipe pipe;
  ASSERT_TRUE(pipe.ok());
  StartReportPipe other;  // close-on-exec and not named: stays closed in the child
  ASSERT_TRUE(other.ok());
  test::TempDir dir;
  const auto out = dir / "seen";
  const std::string script = "R=\"$" + std::string(kStartReportVariable) + "\"; echo \"R=$R\" > " +
                             test::quote(out) + "; ls /proc/self/fd >> " + test::quote(out) +
                             "; printf u >&$R";
  const auto pid = spawn_process("/bin/sh", {"-c", script}, pipe.write_end());
  ASSERT_TRUE(pid) << pid.error();
  const int write_end = pipe.write_end();
  pipe.close_write_end();
  char byte = 0;
  ASSERT_EQ(::read(pipe.read_end(), &byte, 1), 1);
  EXPECT_EQ(byte, 'u');
  end_process(*pid);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "R=" + std::to_string(write_end));
  const auto listed = [&](int fd) {
    return std::find(lines.begin() + 1, lines.end(), std::to_string(fd)) != lines.end();
  };
  EXPECT_TRUE(listed(write_end));
  EXPECT_FALSE(listed(other.read_end()));
  EXPECT_FALSE(listed(other.write_end()));
}

TEST(ProcessHealth, TheStartedProcessTakesItsDescriptorOnlyWhenItIsAPipeForWriting) {
  StartReportPipe pipe;
  ASSERT_TRUE(pipe.ok());
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 3);
  const struct {
    const char* name;
    std::string value;
    bool taken;
  } cases[] = {
      {"the pipe's write end", std::to_string(pipe.write_end()), true},
      {"its read end", std::to_string(pipe.read_end()), false},
      {"a file, not a pipe", std::to_string(devnull), false},
      {"standard output", "1", false},
      {"a closed descriptor", "999", false},
      {"not a number", "4x", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::setenv(std::string(kStartReportVariable).c_str(), c.value.c_str(), 1), 0);
    const int fd = take_start_report_fd();
    EXPECT_EQ(fd >= 0, c.taken);
    EXPECT_EQ(std::getenv(std::string(kStartReportVariable).c_str()), nullptr) << "left for our children";
    if (c.taken) {
      EXPECT_EQ(fd, pipe.write_end());
      EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
  ::close(devnull);
  EXPECT_EQ(take_start_report_fd(), -1) << "no variable, no descriptor";
}

TEST(ProcessHealth, AReportNobodyReadsAnyMoreLeavesTheProcessRunning) {
  // The starting process gave up and closed its end: writing must not raise SIGPIPE here.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  int fd = fds[1];
  send_start_report(fd, StartReport::Up);
  EXPECT_EQ(fd, -1);
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no signal left waiting either";
}

TEST(ProcessHealth, SpawningAMissingProgramFails) {
  EXPECT_FALSE(spawn_process("/nonexistent/corvane-portal", {}));
}

}  // namespace
}  // namespace corvane::updates
