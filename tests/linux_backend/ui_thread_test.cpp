// The GLib loop's side of the road to the UI thread: work queued from other threads runs on the
// thread that iterates the default context, never on the caller's. What does not depend on the
// loop (inline calls, failures, the ended loop) is tested in tests/unit/ui_dispatcher_test.cpp.
#include "shell/linux/ui_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/main_context.h"

namespace corvane::shell::linux_backend {
namespace {

using namespace std::chrono_literals;

using test::iterate_until;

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

}  // namespace
}  // namespace corvane::shell::linux_backend
