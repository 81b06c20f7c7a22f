#pragma once
// Monotonic time behind an interface, so tests can advance virtual time instead of waiting.
#include <chrono>

#include "base/stop_signal.h"

namespace corvane::base {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Sleeps for `d`; returns false if `stop` was signalled first.
  virtual bool sleep_for(Duration d, const StopSignal& stop) = 0;
};

// The real monotonic clock: steady_clock does not advance while the machine sleeps.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_for(Duration d, const StopSignal& stop) override {
    std::unique_lock lock(stop.mutex());
    return !stop.cv().wait_for(lock, d, [&] { return stop.stopped_locked(); });
  }
};

}  // namespace corvane::base
