// Watching a relaunched process: it is healthy when it listens on the single-instance socket
// and keeps running; ending or never listening is not.
#include "updates/process_launcher.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <signal.h>

#include "update_test_support.h"

namespace corvane::updates {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A python child: optionally listens on `socket`, then sleeps or exits with `status`.
Result<int> start_child(const fs::path& socket, bool listen, int exit_after_ms, int status = 1) {
  std::string code = "import socket, time, sys\n";
  if (listen) code += "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n";
  code += "time.sleep(" + std::to_string(exit_after_ms / 1000.0) + ")\nsys.exit(" + std::to_string(status) +
          ")\n";
  return spawn_process("/usr/bin/python3", {"-c", code, socket.string()});
}

TEST(ProcessHealth, HealthyOnlyWhenItListensAndKeepsRunning) {
  test::TempDir dir;
  const HealthLimits limits{3000ms, 500ms, 20ms};
  const shell::StopSignal never;
  const struct {
    const char* name;
    bool listen;
    int exit_after_ms;
    bool healthy;
  } cases[] = {
      {"listens and runs on", true, 20000, true},
      {"ends at once", false, 0, false},
      {"listens, then ends before it settled", true, 200, false},
      {"runs but never listens", false, 20000, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto socket = dir.path() / ("s" + std::to_string(n++));
    const auto pid = start_child(socket, c.listen, c.exit_after_ms);
    ASSERT_TRUE(pid) << pid.error();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_until_healthy(*pid, socket.string(), never, limits), c.healthy) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    if (c.healthy) {
      EXPECT_TRUE(process_listens_on(*pid, socket.string()));
    }
    EXPECT_FALSE(process_listens_on(*pid, (dir.path() / "other").string()));
    end_process(*pid);
    EXPECT_NE(::kill(*pid, 0), 0) << c.name << ": ended and reaped";
  }
}

TEST(ProcessHealth, SpawningAMissingProgramFails) {
  EXPECT_FALSE(spawn_process("/nonexistent/corvane-portal", {}));
}

}  // namespace
}  // namespace corvane::updates
