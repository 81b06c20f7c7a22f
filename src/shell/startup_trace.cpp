#include "shell/startup_trace.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace corvane::shell {

bool startup_tracing() { return std::getenv("CORVANE_STARTUP_TRACE") != nullptr; }

void trace_startup(std::string_view milestone) {
  if (!startup_tracing()) return;
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return;
  const std::string_view shown = milestone.substr(0, 100);
  char line[160];
  const int n =
      std::snprintf(line, sizeof line, "corvane-startup %.*s %lld.%06ld\n", static_cast<int>(shown.size()),
                    shown.data(), static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
  // One write, so lines from the UI thread and the loader never interleave.
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)));
}

}  // namespace corvane::shell
