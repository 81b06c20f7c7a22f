// The one path onto the UI thread: results come back, nothing runs on the caller's thread, and
// nobody waits for ever once the loop has ended.
#include "shell/linux/ui_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace corvane::shell::linux_backend {
namespace {

using namespace std::chrono_literals;

// Iterates the default context on this thread until `done` holds or the time is up.
template <class Pred>
bool iterate_until(Pred done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(UiThread, RunsInlineOnTheUiThread) {
  auto ui = UiThread::create_for_current_thread();
  auto result = ui->run_on_ui([]() -> Result<int> { return 7; });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
}

TEST(UiThread, CallsFromOtherThreadsRunOnTheUiThreadAndReturnTheirResult) {
  auto ui = UiThread::create_for_current_thread();
  const auto ui_id = std::this_thread::get_id();
  auto caller = std::async(std::launch::async, [&] {
    return ui->run_on_ui([&]() -> Result<bool> { return std::this_thread::get_id() == ui_id; });
  });
  ASSERT_TRUE(iterate_until([&] { return caller.wait_for(0ms) == std::future_status::ready; }));
  auto result = caller.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
}

TEST(UiThread, FailuresOfTheWorkComeBackAsTheyAre) {
  auto ui = UiThread::create_for_current_thread();
  auto caller =
      std::async(std::launch::async, [&] { return ui->run_on_ui([]() -> Status { return fail("no"); }); });
  ASSERT_TRUE(iterate_until([&] { return caller.wait_for(0ms) == std::future_status::ready; }));
  auto result = caller.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no");
}

TEST(UiThread, PostsFromOtherThreadsNeverRunOnTheCallersThread) {
  // The UI thread is not iterating its loop here; the work must wait for it.
  auto ui = UiThread::create_for_current_thread();
  const auto ui_id = std::this_thread::get_id();
  std::atomic<int> ran_on_ui = 0;
  std::atomic<int> ran_elsewhere = 0;
  std::thread([&] {
    ui->post([&] { (std::this_thread::get_id() == ui_id ? ran_on_ui : ran_elsewhere)++; });
  }).join();
  EXPECT_EQ(ran_on_ui + ran_elsewhere, 0);
  ASSERT_TRUE(iterate_until([&] { return ran_on_ui + ran_elsewhere > 0; }));
  EXPECT_EQ(ran_on_ui, 1);
  EXPECT_EQ(ran_elsewhere, 0);
}

TEST(UiThread, AfterTheLoopEndedCallsFailAtOnceAndNothingRuns) {
  auto ui = UiThread::create_for_current_thread();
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
  iterate_until([] { return false; }, 100ms);
  EXPECT_FALSE(ran);
}

TEST(UiThread, AWaitingCallerIsReleasedWhenTheLoopEnds) {
  auto ui = UiThread::create_for_current_thread();
  std::atomic<bool> ran = false;
  auto caller = std::async(std::launch::async, [&] {
    return ui->run_on_ui([&]() -> Status {
      ran = true;
      return {};
    });
  });
  // The loop never gets to the work before it ends.
  EXPECT_EQ(caller.wait_for(200ms), std::future_status::timeout);
  ui->mark_ended();
  ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);
  auto result = caller.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kLoopEndedError);
  // Work queued before the end is dropped, not run late against torn-down state.
  iterate_until([] { return false; }, 100ms);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvane::shell::linux_backend
