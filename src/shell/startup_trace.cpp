#include "shell/startup_trace.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace corvane::shell {

void trace_startup(std::string_view milestone) {
  if (!std::getenv("CORVANE_STARTUP_TRACE")) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[160];
  const int n = std::snprintf(line, sizeof line, "corvane-startup %.*s %lld.%06ld\n",
                              static_cast<int>(std::min<std::size_t>(milestone.size(), 100)),
                              milestone.data(), static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
  // One write, so lines from the UI thread and the loader never interleave.
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)));
}

}  // namespace corvane::shell
