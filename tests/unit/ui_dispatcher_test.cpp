// The shared road to the UI thread, over a loop of our own: results come back, nothing runs on
// the caller's thread, and nobody waits for ever once the loop has ended.
#include "shell/ui_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

// A loop that holds queued tasks until the test runs them on the UI thread (the test's).
class ManualLoop final : public UiDispatcher {
 public:
  static std::shared_ptr<ManualLoop> create() { return std::shared_ptr<ManualLoop>(new ManualLoop()); }

  // Runs the queued tasks until `done` holds or the time is up.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      run_pending();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void run_pending() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 protected:
  void queue_on_loop(std::function<void()> task, bool /*defer*/) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }

 private:
  ManualLoop() = default;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

TEST(UiDispatcher, RunsInlineOnTheUiThreadAndQueuesPostLater) {
  auto ui = ManualLoop::create();
  auto result = ui->run_on_ui([]() -> Result<int> { return 7; });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  int ran = 0;
  ui->post([&] { ran++; });
  EXPECT_EQ(ran, 1);
  ui->post_later([&] { ran++; });
  EXPECT_EQ(ran, 1);
  ui->run_pending();
  EXPECT_EQ(ran, 2);
}

TEST(UiDispatcher, CallsFromOtherThreadsWaitForTheLoopAndReturnTheirResult) {
  auto ui = ManualLoop::create();
  const auto ui_id = std::this_thread::get_id();
  auto ok = std::async(std::launch::async, [&] {
    return ui->run_on_ui([&]() -> Result<bool> { return std::this_thread::get_id() == ui_id; });
  });
  auto failing =
      std::async(std::launch::async, [&] { return ui->run_on_ui([]() -> Status { return fail("no"); }); });
  EXPECT_EQ(ok.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(ui->run_until([&] {
    return ok.wait_for(0ms) == std::future_status::ready &&
           failing.wait_for(0ms) == std::future_status::ready;
  }));
  auto result = ok.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  // Failures of the work come back as they are.
  auto failure = failing.get();
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error(), "no");
}

TEST(UiDispatcher, AfterTheLoopEndedCallsFailAtOnceAndNothingRuns) {
  auto ui = ManualLoop::create();
  ui->mark_ended();
  std::atomic<bool> ran = false;
  auto result = std::async(std::launch::async, [&] {
                  return ui->run_on_ui([&]() -> Status {
                    ran = true;
                    return {};
                  });
                }).get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kLoopEndedError);
  std::thread([&] { ui->post([&] { ran = true; }); }).join();
  ui->post([&] { ran = true; });
  ui->post_later([&] { ran = true; });
  EXPECT_EQ(ui->queued(), 0u);
  ui->run_pending();
  EXPECT_FALSE(ran);
}

TEST(UiDispatcher, AWaitingCallerIsReleasedWhenTheLoopEndsAndItsWorkIsDropped) {
  auto ui = ManualLoop::create();
  std::atomic<bool> ran = false;
  auto caller = std::async(std::launch::async, [&] {
    return ui->run_on_ui([&]() -> Status {
      ran = true;
      return {};
    });
  });
  // The loop never gets to the work before it ends.
  for (int i = 0; i < 5000 && ui->queued() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ui->queued(), 1u);
  EXPECT_EQ(caller.wait_for(100ms), std::future_status::timeout);
  ui->mark_ended();
  ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);
  auto result = caller.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kLoopEndedError);
  // Work queued before the end is dropped, not run late against torn-down state.
  ui->run_pending();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvane::shell
