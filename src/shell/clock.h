#pragma once
// Moved to base/; this forward goes once in-flight work has moved over.
#include "base/clock.h"
#include "shell/stop_signal.h"
namespace corvane::shell {
using base::Clock;
using base::Duration;
using base::SteadyClock;
using base::TimePoint;
}  // namespace corvane::shell
