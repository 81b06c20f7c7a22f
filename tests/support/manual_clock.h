#pragma once
// A clock whose time moves only when a test advances it. Sleepers wake when the virtual
// time reaches their deadline; tests can wait until background tasks are asleep again.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/clock.h"

namespace corvane::test {

class ManualClock final : public base::Clock {
 public:
  base::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool sleep_for(base::Duration d, const base::StopSignal& stop) override;

  // Moves virtual time forward and wakes the sleepers whose deadline passed.
  void advance(base::Duration d);

  // Blocks until every task whose deadline has passed has woken and at least `count` tasks
  // are sleeping again (up to a real-time limit); false on time-out. Call after advance()
  // so that woken tasks have finished their step.
  bool wait_for_sleepers(int count, std::chrono::milliseconds limit = std::chrono::seconds(5));

  int sleepers() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(deadlines_.size());
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  base::TimePoint now_{std::chrono::hours(1000)};
  std::multiset<base::TimePoint> deadlines_;
};

}  // namespace corvane::test
