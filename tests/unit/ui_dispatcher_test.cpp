// The shared road to the UI thread, over a loop of our own: results come back, nothing runs on
// the caller's thread, and nobody waits for ever once the loop has ended.
#include "shell/ui_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/manual_ui_loop.h"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

using ManualLoop = test::ManualUiLoop;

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
  ASSERT_TRUE(ui->wait_queued(1));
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
