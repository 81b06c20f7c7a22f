#pragma once
// A UI loop of the test's own for the shared dispatcher: queued tasks wait until the test runs
// them, on its own thread, which plays the UI thread.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/ui_dispatcher.h"

namespace corvane::test {

class ManualUiLoop final : public shell::UiDispatcher {
 public:
  // The calling thread becomes the UI thread.
  static std::shared_ptr<ManualUiLoop> create() { return std::shared_ptr<ManualUiLoop>(new ManualUiLoop()); }

  // Runs the queued tasks until `done` holds or the time is up.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Runs the tasks queued so far, then drops them, as a loop frees a task once it has run.
  void run_pending() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  // Waits, without running anything, until `count` tasks are queued.
  bool wait_queued(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (queued() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 protected:
  void queue(std::function<void()> task, bool /*defer*/) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }

 private:
  ManualUiLoop() = default;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace corvane::test
