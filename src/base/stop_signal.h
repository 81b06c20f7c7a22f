#pragma once
// A small stop flag that background tasks sleep on, so that they end promptly at exit.
#include <condition_variable>
#include <mutex>

namespace corvane::base {

class StopSignal {
 public:
  void request_stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool stop_requested() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Used by clocks: waits on the shared condition until pred() or stop.
  std::mutex& mutex() const { return mutex_; }
  std::condition_variable& cv() const { return cv_; }
  bool stopped_locked() const { return stopped_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace corvane::base
