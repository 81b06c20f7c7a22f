/*
 * Implements sleeping on virtual time: sleepers keep their deadlines in a shared set and wait on
 * one condition variable, which is signalled when the time or the set changes.
 */
#include "support/manual_clock.h"

namespace corvane::test {

bool ManualClock::sleep_for(base::Duration d, const base::StopSignal& stop) {
  std::unique_lock lock(mutex_);
  const auto deadline = now_ + d;
  const auto it = deadlines_.insert(deadline);
  cv_.notify_all();
  // Time only moves through advance(); poll the stop signal now and then.
  while (now_ < deadline && !stop.stop_requested()) cv_.wait_for(lock, std::chrono::milliseconds(10));
  // Erasing by iterator removes just this sleeper's entry; erasing by value would also drop equal
  // deadlines of other sleepers.
  deadlines_.erase(it);
  cv_.notify_all();
  return !stop.stop_requested();
}

void ManualClock::advance(base::Duration d) {
  {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  cv_.notify_all();
}

bool ManualClock::wait_for_sleepers(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    const bool none_due = deadlines_.empty() || *deadlines_.begin() > now_;
    return none_due && static_cast<int>(deadlines_.size()) >= count;
  });
}

}  // namespace corvane::test
