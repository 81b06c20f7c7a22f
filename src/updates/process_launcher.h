#pragma once
// Starting the relaunched application, watching whether it starts properly, and ending it
// when it does not.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"

namespace corvane::updates {

// The relaunched process tells the one that started it how its start went, over a pipe only
// the two share: the variable names the descriptor of its write end. Nothing another user
// can reach (such as the socket in the shared folder) decides whether an update stays.
inline constexpr std::string_view kStartReportVariable = "CORVANE_PORTAL_START_REPORT_FD";

enum class StartReport : char {
  Up = 'u',          // the setup step finished: window, tray and page are under way
  HandedOver = 'h',  // another instance was running and took the launch over
};

// In the started process, before any other thread runs: the report descriptor named by the
// variable, made close-on-exec, or -1. The variable is removed so that nothing this process
// starts inherits it. A value that names no pipe open for writing is ignored.
int take_start_report_fd();
// Writes `report` and closes `fd` (then -1). Nothing when `fd` is -1.
void send_start_report(int& fd, StartReport report);

// Starts a program; yields its process id. `report_fd`, unless -1, is handed to the child
// under kStartReportVariable.
using ProcessLauncher = std::function<Result<int>(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, int report_fd)>;

enum class RelaunchHealth {
  Healthy,     // it reported up and was still running a while later
  Failed,      // it ended, reported nothing in time or ended too soon after
  HandedOver,  // another running instance took its launch: no fault of the new version
};

// How a started process did, read from the read end of its report pipe.
using HealthCheck = std::function<RelaunchHealth(int pid, int report_fd, const base::StopSignal& stop)>;

// Ends a started process and reaps it.
using ProcessEnder = std::function<void(int pid)>;

// posix_spawn with an argument vector (no shell), the environment inherited and a clean
// signal mask; does not wait for the child.
Result<int> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          int report_fd = -1);

// A pipe for one start report; both ends close-on-exec and closed with the object.
class StartReportPipe {
 public:
  StartReportPipe();
  ~StartReportPipe();
  StartReportPipe(const StartReportPipe&) = delete;
  StartReportPipe& operator=(const StartReportPipe&) = delete;
  bool ok() const { return read_fd_ >= 0; }
  int read_end() const { return read_fd_; }
  int write_end() const { return write_fd_; }
  // After the child started: only the child may hold the write end, so that its end shows.
  void close_write_end();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

struct HealthLimits {
  std::chrono::milliseconds report{30000};  // the longest the old process waits for "up"
  std::chrono::milliseconds settle{5000};   // how long it must keep running after that
  std::chrono::milliseconds poll{100};
};

// Healthy: the child `pid` (of this process) reports up within `report` and is still running
// `settle` later. A child that ends is reaped. When `stop` is signalled the answer is what is
// known then.
RelaunchHealth wait_until_healthy(int pid, int report_fd, const base::StopSignal& stop,
                                  const HealthLimits& limits = {});

// SIGTERM, then SIGKILL after 3 s; reaps the child.
void end_process(int pid);

}  // namespace corvane::updates
