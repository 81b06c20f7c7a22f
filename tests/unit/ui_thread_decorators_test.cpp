// The any-thread decorators that every backend's windows and trays are handed out behind: a
// call from any thread runs on the UI thread and returns its result there, nobody waits once
// the loop has ended, and the backend object is only ever touched (and dropped) on the UI thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/ui_thread_tray.h"
#include "shell/ui_thread_window.h"
#include "support/fake_shell.h"
#include "support/manual_ui_loop.h"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

// Notes the thread of every call and of its own end.
class ThreadLog {
 public:
  void note() {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

// A backend window: the fake shell's, with the thread of each call noted.
class NotingWindow final : public Window {
 public:
  NotingWindow(std::shared_ptr<test::FakeWindow> inner, ThreadLog& log)
      : inner_(std::move(inner)), log_(log) {}
  ~NotingWindow() override { log_.note(); }

  std::string label() const override { return inner_->label(); }
  Status unminimize() override { return noted(inner_->unminimize()); }
  Status minimize() override { return noted(inner_->minimize()); }
  Status show() override { return noted(inner_->show()); }
  Status focus(const std::string& token) override { return noted(inner_->focus(token)); }
  Status hide() override { return noted(inner_->hide()); }
  Status navigate(const std::string& url) override { return noted(inner_->navigate(url)); }
  Status go_back_to(const std::string& url) override { return noted(inner_->go_back_to(url)); }
  Result<std::string> url() override { return noted(inner_->url()); }
  Result<WindowSnapshot> snapshot() override { return noted(inner_->snapshot()); }
  Status set_zoom_percent(int percent) override { return noted(inner_->set_zoom_percent(percent)); }
  Status set_decorations(bool d) override { return noted(inner_->set_decorations(d)); }
  Status set_position(base::Point p) override { return noted(inner_->set_position(p)); }
  Status set_size(base::Size s) override { return noted(inner_->set_size(s)); }
  Status maximize() override { return noted(inner_->maximize()); }
  Status set_fullscreen(bool f) override { return noted(inner_->set_fullscreen(f)); }

 private:
  template <class R>
  R noted(R result) {
    log_.note();
    return result;
  }
  std::shared_ptr<test::FakeWindow> inner_;
  ThreadLog& log_;
};

class NotingTray final : public Tray {
 public:
  explicit NotingTray(ThreadLog& log) : log_(log) {}
  ~NotingTray() override { log_.note(); }
  Status set_tooltip(const std::string& text) override {
    log_.note();
    if (text.empty()) return fail("no text");
    tooltip = text;
    return {};
  }
  Status set_checked(const std::string&, bool) override {
    log_.note();
    return {};
  }
  std::string tooltip;

 private:
  ThreadLog& log_;
};

class UiThreadDecorators : public ::testing::Test {
 protected:
  std::shared_ptr<test::FakeWindow> make_fake_window() {
    WindowOptions options;
    options.label = "main";
    options.inner_size = {800, 600};
    (void)shell_.create_window(options);
    return shell_.window("main");
  }

  template <class F>
  auto on_worker(F fn) {
    return std::async(std::launch::async, std::move(fn));
  }
  template <class T>
  bool ready(std::future<T>& f) {
    return f.wait_for(0ms) == std::future_status::ready;
  }

  const std::thread::id ui_thread_ = std::this_thread::get_id();
  std::shared_ptr<test::ManualUiLoop> ui_ = test::ManualUiLoop::create();
  test::FakeShell shell_;
  ThreadLog log_;
};

TEST_F(UiThreadDecorators, CallsFromWorkersRunOnTheUiThreadAndReturnItsResult) {
  auto fake = make_fake_window();
  fake->position = {40, 50};
  fake->failing.insert("focus");
  UiThreadWindow window(std::make_shared<NotingWindow>(fake, log_), ui_);
  EXPECT_EQ(window.label(), "main");

  auto shown = on_worker([&] { return window.show(); });
  auto state = on_worker([&] { return window.snapshot(); });
  auto focused = on_worker([&] { return window.focus("launch-token"); });
  // Nothing runs on the callers' threads: they wait for the loop.
  ASSERT_TRUE(ui_->wait_queued(3));
  EXPECT_FALSE(ready(shown) || ready(state) || ready(focused));
  EXPECT_FALSE(fake->visible);

  ASSERT_TRUE(ui_->run_until([&] { return ready(shown) && ready(state) && ready(focused); }));
  EXPECT_TRUE(shown.get().has_value());
  const auto snapshot = state.get();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->outer_position, (base::Point{40, 50}));
  EXPECT_EQ(snapshot->inner_size, (base::Size{800, 600}));
  // The backend's own failure comes back as it is.
  const auto focus = focused.get();
  ASSERT_FALSE(focus.has_value());
  EXPECT_EQ(focus.error(), "injected failure");
  // The argument crossed to the UI thread intact.
  EXPECT_THAT(shell_.log(), ::testing::Contains("window.focus launch-token"));
  EXPECT_EQ(log_.threads(), std::vector<std::thread::id>(3, ui_thread_));

  // On the UI thread itself a call runs at once.
  EXPECT_TRUE(window.navigate("https://example.test/").has_value());
  EXPECT_EQ(fake->current_url, "https://example.test/");

  auto tray_object = std::make_shared<NotingTray>(log_);
  UiThreadTray tray(tray_object, ui_);
  auto tooltip = on_worker([&] { return tray.set_tooltip("3 unread"); });
  auto refused = on_worker([&] { return tray.set_tooltip(""); });
  ASSERT_TRUE(ui_->run_until([&] { return ready(tooltip) && ready(refused); }));
  EXPECT_TRUE(tooltip.get().has_value());
  EXPECT_EQ(refused.get().error(), "no text");
  EXPECT_EQ(tray_object->tooltip, "3 unread");
  EXPECT_EQ(log_.threads(), std::vector<std::thread::id>(6, ui_thread_));
}

TEST_F(UiThreadDecorators, AfterTheLoopEndedCallsFailAtOnceAndWaitingCallersAreReleased) {
  auto fake = make_fake_window();
  UiThreadWindow window(std::make_shared<NotingWindow>(fake, log_), ui_);
  UiThreadTray tray(std::make_shared<NotingTray>(log_), ui_);

  // Waiting when the loop ends, before it got to the call.
  auto waiting = on_worker([&] { return window.show(); });
  ASSERT_TRUE(ui_->wait_queued(1));
  ui_->mark_ended();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), kLoopEndedError);

  // Calling afterwards, from a worker and from the UI thread.
  auto state = on_worker([&] { return window.snapshot(); }).get();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), kLoopEndedError);
  auto checked = on_worker([&] { return tray.set_checked("autostart", true); }).get();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), kLoopEndedError);
  ui_->run_pending();
  EXPECT_FALSE(fake->visible);
  EXPECT_TRUE(log_.threads().empty()) << "the backend was never touched";

  // The UI thread itself still reaches its objects: the way out reads the window's state there.
  fake->size = {1024, 700};
  const auto last = window.snapshot();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->inner_size, (base::Size{1024, 700}));
}

TEST_F(UiThreadDecorators, TheBackendObjectIsDroppedOnTheUiThread) {
  auto object = std::make_shared<NotingTray>(log_);
  std::weak_ptr<NotingTray> watch = object;
  auto tray = std::make_unique<UiThreadTray>(std::move(object), ui_);
  std::thread([&] { tray.reset(); }).join();
  EXPECT_FALSE(watch.expired()) << "not on the worker that dropped the decorator";
  ui_->run_pending();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(log_.threads(), std::vector<std::thread::id>{ui_thread_});

  // Dropped on the UI thread: at once.
  auto window_object = std::make_shared<NotingWindow>(make_fake_window(), log_);
  std::weak_ptr<NotingWindow> window_watch = window_object;
  std::make_unique<UiThreadWindow>(std::move(window_object), ui_).reset();
  EXPECT_TRUE(window_watch.expired());

  // Once the loop has ended nothing runs there any more: dropped where the decorator goes.
  ui_->mark_ended();
  auto late = std::make_shared<NotingTray>(log_);
  std::weak_ptr<NotingTray> late_watch = late;
  tray = std::make_unique<UiThreadTray>(std::move(late), ui_);
  std::thread([&] { tray.reset(); }).join();
  EXPECT_TRUE(late_watch.expired());
}

}  // namespace
}  // namespace corvane::shell
