#pragma once
// Starting the relaunched application, watching whether it starts properly, and ending it
// when it does not.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/result.h"
#include "shell/stop_signal.h"

namespace corvane::updates {

// Starts a program; yields its process id.
using ProcessLauncher =
    std::function<Result<int>(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// True when the started process proved healthy: it holds the single-instance socket at the
// given path and is still running a while later.
using HealthCheck =
    std::function<bool(int pid, const std::string& socket_path, const shell::StopSignal& stop)>;

// Ends a started process and reaps it.
using ProcessEnder = std::function<void(int pid)>;

// posix_spawn with an argument vector (no shell), the environment inherited and a clean
// signal mask; does not wait for the child.
Result<int> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args);

struct HealthLimits {
  std::chrono::milliseconds total{20000};  // the longest the old process waits
  std::chrono::milliseconds settle{5000};  // how long the socket must stay held
  std::chrono::milliseconds poll{100};
};

// Healthy: the child `pid` (of this process) listens on `socket_path` and is still running
// `settle` later, all within `total`. A child that ends is reaped and is not healthy. When
// `stop` is signalled the answer is what is known then.
bool wait_until_healthy(int pid, const std::string& socket_path, const shell::StopSignal& stop,
                        const HealthLimits& limits = {});

// True when process `pid` has a listening local socket bound to `socket_path`.
bool process_listens_on(int pid, const std::string& socket_path);

// SIGTERM, then SIGKILL after 3 s; reaps the child.
void end_process(int pid);

}  // namespace corvane::updates
