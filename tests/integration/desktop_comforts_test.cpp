// Zoom, notification clicks, the context menu's reload and a lost connection, driven through
// the application over the fake shell as the Linux backend would drive them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "config/build_settings.h"
#include "config/configuration.h"
#include "portal/attention.h"
#include "portal/lost_connection.h"
#include "support/fake_app.h"
#include "support/fake_shell.h"
#include "support/manual_clock.h"
#include "system/local_file_system.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;
using Log = std::vector<std::string>;

// Reload, a stale page and a lost connection are expected to navigate here, so the checks below
// compare against this exact text.
const std::string kStart = "corvane-app://localhost/index.html";
const std::string kOrigin(config::kPortalOrigin);

// Keeps App::run from starting a schedule or a check of its own, so the shell's log holds nothing
// from updates.
class NoUpdates final : public UpdateControl {
 public:
  void start_schedule() override {}
  void check_now() override {}
  void stop() override {}
};

// The folder and the clock last for one test, while run_app builds a new app and shell per call.
// Whatever a second run still knows must therefore have come from files under root_.
class DesktopComforts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name and the process id keep test processes that run side by side out of one
    // another's folder.
    root_ = fs::path(CORVANE_BINARY_DIR) / "test-tmp" /
            ("comforts-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
             "-" + std::to_string(::getpid()));
    // TearDown does not run when a process dies, so a folder left under the same name is cleared
    // first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs a fresh app; `during` runs while its loop is running, with the app and its shell.
  void run_app(const std::vector<std::string>& args, const std::function<void(App&, FakeShell&)>& during) {
    // The app takes ownership through make_shell; the raw pointer stays behind so the test can
    // still reach the shell.
    auto owned = std::make_unique<FakeShell>();
    FakeShell* shell = owned.get();
    AppEnvironment env;
    // Holding the unique_ptr through a shared_ptr keeps the lambda copyable. The first call moves
    // the shell out, so a second call would return null.
    env.make_shell = [s = std::make_shared<std::unique_ptr<FakeShell>>(std::move(owned))]() mutable {
      return std::unique_ptr<shell::Shell>(std::move(*s));
    };
    env.clock = &clock_;
    env.socket_path = (root_ / "si.sock").string();
    env.lock_place = {root_.string(), "", "si.lock"};
    env.working_directory = root_.string();
    env.paths.home = (root_ / "home").string();
    // Derived from env.paths, so home has to be set before this line.
    env.data_folder = system::linux_data_folder(env.paths);
    env.executable = root_ / "corvane-portal";
    env.files = &system::local_file_system();
    env.spell_check_languages = {"de_DE", "en"};
    env.make_updates = [](base::AppHandle&) { return std::make_unique<NoUpdates>(); };
    App app(std::move(env));
    // Set after App exists, because the lambda refers to it, and before run(), during which the
    // fake shell calls it.
    shell->while_running = [&] { during(app, *shell); };
    EXPECT_EQ(app.run(args), 0);
  }

  // Spelled out instead of asked from linux_data_folder, so a change of the folder or the file
  // name fails the test.
  fs::path zoom_file() const { return root_ / "home/.local/share/com.marrowbycorvane.portal/page-zoom"; }
  // A file that cannot be opened reads as an empty string, so only a comparison with non-empty
  // text shows that it exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path root_;
  test::ManualClock clock_;
};

// Three runs over one folder: 100 goes up two steps to 120 and is saved, the second run starts at
// 120 and resets, and the third meets a damaged file.
TEST_F(DesktopComforts, ZoomStepsAreAppliedRememberedAndPutBackOnTheNextRun) {
  run_app({"app", "--hidden"}, [](App&, FakeShell& shell) {
    auto window = shell.window("main");
    // options() holds what the window was created with; window->zoom_percent is what was applied
    // afterwards.
    EXPECT_EQ(window->options().zoom_percent, 100);
    const auto& zoom = window->options().handlers.zoom;
    ASSERT_TRUE(zoom);
    zoom(shell::ZoomChange::In);
    zoom(shell::ZoomChange::In);
    EXPECT_EQ(window->zoom_percent, 120);
  });
  EXPECT_EQ(read(zoom_file()), "120\n");
  // The window-state file never carries it.
  EXPECT_EQ(read(zoom_file().parent_path() / ".window-state.json").find("zoom"), std::string::npos);

  run_app({"app", "--hidden"}, [](App&, FakeShell& shell) {
    auto window = shell.window("main");
    EXPECT_EQ(window->options().zoom_percent, 120);
    window->options().handlers.zoom(shell::ZoomChange::Reset);
    EXPECT_EQ(window->zoom_percent, 100);
  });
  // A reset is stored as a value of its own; the file is not removed.
  EXPECT_EQ(read(zoom_file()), "100\n");

  // The last character is the letter O. A lenient parse would stop there and yield 12, but the
  // whole text has to be refused and the default of 100 used. The temporary stream closes at the
  // end of the statement, so the text is on disk before the next run.
  std::ofstream(zoom_file()) << "12O\n";  // damaged
  run_app({"app", "--hidden"},
          [](App&, FakeShell& shell) { EXPECT_EQ(shell.window("main")->options().zoom_percent, 100); });
}

TEST_F(DesktopComforts, WindowGetsTheSpellCheckLanguagesAndTheContextMenuRules) {
  run_app({"app", "--hidden"}, [](App&, FakeShell& shell) {
    const auto& options = shell.window("main")->options();
    EXPECT_EQ(options.spell_check_languages, (Log{"de_DE", "en"}));
    ASSERT_TRUE(options.handlers.context_menu);
    // The expected answer follows the build flag, so the test holds in development and release
    // builds alike.
    EXPECT_EQ(
        options.handlers.context_menu(shell::ContextMenuItem::InspectElement),
        config::build::kDevBuild ? shell::ContextMenuDecision::Keep : shell::ContextMenuDecision::Remove);
    EXPECT_EQ(options.handlers.context_menu(shell::ContextMenuItem::Reload),
              shell::ContextMenuDecision::Reload);
  });
}

TEST_F(DesktopComforts, NotificationClickShowsTheHiddenWindowLikeShowMainWindow) {
  run_app({"app", "--hidden"}, [](App&, FakeShell& shell) {
    auto window = shell.window("main");
    // The window is now both hidden, from --hidden, and minimized, so the click has to undo both.
    window->minimized = true;
    // Drops the entries from startup, so the comparisons below see the click alone.
    shell.clear_log();
    shell.click_notification("server-token");
    // Clicks arrive on the notification service's thread: the window is touched on the UI thread.
    EXPECT_EQ(shell.log(), Log{});
    // run_posted() runs the queued work and returns how many tasks it ran: one click queues
    // exactly one.
    EXPECT_EQ(shell.run_posted(), 1u);
    // The server's activation token reaches the window with the focus step.
    EXPECT_EQ(shell.log(), (Log{"window.unminimize", "window.show", "window.focus server-token"}));
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    EXPECT_FALSE(window->minimized);
  });
}

// The last sighting is put 11 minutes back, which has to count as stale. The navigation must come
// first and the focus last, so that the window does not come up on the old page.
TEST_F(DesktopComforts, NotificationClickRunsTheStalePageCheckFirst) {
  run_app({"app", "--hidden"}, [this](App& app, FakeShell& shell) {
    auto window = shell.window("main");
    window->current_url = kOrigin + "/cases/3";
    (void)app.attention().last_seen.with_lock(
        [&](auto& seen) { seen = clock_.now() - std::chrono::minutes(11); });
    shell.clear_log();
    // Without a token the focus entry has no suffix, unlike "window.focus server-token" in the
    // test above.
    shell.click_notification();
    shell.run_posted();
    const Log log = shell.log();
    // front() and back() are undefined on an empty vector, hence the ASSERT.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "window.navigate " + kStart);
    EXPECT_EQ(log.back(), "window.focus");
  });
}

TEST_F(DesktopComforts, ReloadGoesThroughTheConnectingPage) {
  run_app({"app"}, [](App&, FakeShell& shell) {
    auto window = shell.window("main");
    window->current_url = kOrigin + "/cases/3";
    shell.clear_log();
    window->options().handlers.reload();
    // The one entry shows that /cases/3 is not reloaded in place.
    EXPECT_EQ(shell.log(), Log{"window.navigate " + kStart});
    EXPECT_EQ(window->current_url, kStart);
  });
}

TEST_F(DesktopComforts, LostConnectionGoesToTheConnectingPageAndItsHandOverBackToTheForm) {
  run_app({"app"}, [](App&, FakeShell& shell) {
    auto window = shell.window("main");
    ASSERT_TRUE(window->navigate(kOrigin + "/cases/new"));
    shell.clear_log();
    const auto& handlers = window->options().handlers;
    ASSERT_TRUE(handlers.load_failed && handlers.navigation);
    // The form's Send finds the portal gone.
    EXPECT_TRUE(handlers.load_failed(
        {kOrigin + "/cases", shell::LoadErrorKind::Network, true, kOrigin + "/cases/new"}));
    EXPECT_EQ(shell.log(), Log{"window.navigate " + kStart});

    // The connecting page's check succeeds: its move to the root is refused, and the window
    // goes back to the form instead.
    shell.clear_log();
    EXPECT_FALSE(handlers.navigation(kOrigin + "/"));
    shell.run_posted();
    EXPECT_EQ(shell.log(), (Log{"window.url", "window.go_back_to " + kOrigin + "/cases/new"}));
    EXPECT_EQ(window->current_url, kOrigin + "/cases/new");
    // Once: the next hand-over is an ordinary one.
    EXPECT_TRUE(handlers.navigation(kOrigin + "/"));
  });
}

// The handler on its own, with the clock under the test's control.
class LostConnectionRules : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = app_.make_main_window(kStart);
    portal::store_start_url(*window_, attention_);
    ASSERT_TRUE(window_->navigate(kOrigin + "/"));
    app_.shell_.clear_log();
  }
  bool fail(const std::string& url, shell::LoadErrorKind kind, bool top_level = true) {
    return lost_.handle(app_, attention_, shell::LoadFailure{url, kind, top_level, window_->current_url});
  }
  // The navigation handler's question, then the work it posted; false: the navigation is refused.
  bool navigation_allowed(const std::string& url) {
    const bool refused = lost_.return_instead(app_, attention_, url);
    app_.shell_.run_posted();
    if (!refused) (void)window_->navigate(url);  // the engine goes on with it
    return !refused;
  }
  std::size_t reconnects() const {
    const Log log = app_.shell_.log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), "window.navigate " + kStart));
  }

  test::FakeApp app_;
  std::shared_ptr<test::FakeWindow> window_;
  portal::Attention attention_;
  // Carries the time of the last reconnect from call to call. GoogleTest builds a new fixture per
  // test, so no pause leaks into the next one.
  portal::LostConnection lost_;
};

TEST_F(LostConnectionRules, OnlyConnectionFailuresOfTopLevelPortalPagesCount) {
  using enum shell::LoadErrorKind;
  struct Case {
    std::string url;
    shell::LoadErrorKind kind;
    bool top_level;
  };
  const Case left_alone[] = {
      {kOrigin + "/cases/3", Cancelled, true},        // the user or a newer navigation stopped it
      {kOrigin + "/files/report.pdf", Policy, true},  // it became a download
      {kOrigin + "/cases/3", Other, true},
      {kOrigin + "/frame", Network, false},       // a frame inside the page
      {"https://example.com/", Network, true},    // not the portal
      {kStart, Network, true},                    // the connecting page itself
      {"http://localhost:8443/", Network, true},  // the portal's host, not its origin
      {"not an address", Network, true},
  };
  for (const Case& c : left_alone) EXPECT_FALSE(fail(c.url, c.kind, c.top_level)) << c.url;
  EXPECT_EQ(reconnects(), 0u);
  EXPECT_EQ(window_->current_url, kOrigin + "/");

  // A TLS failure counts like a network one, and the query and fragment do not matter. The clock
  // has not moved since the loop, so this also shows that failures left alone do not start the
  // pause between reconnects.
  EXPECT_TRUE(fail(kOrigin + "/cases/3?tab=2#x", Tls));
  EXPECT_EQ(reconnects(), 1u);
}

// The pause is 10 s from the last reconnect, whichever page failed: accepted at 0 s, refused at 9
// s, accepted again at 10 s. The refusal at 9 s does not restart the count.
TEST_F(LostConnectionRules, BackToBackFailuresAreNotBouncedWithoutPause) {
  EXPECT_TRUE(fail(kOrigin + "/cases/3", shell::LoadErrorKind::Network));
  app_.clock_.advance(std::chrono::seconds(9));
  EXPECT_FALSE(fail(kOrigin + "/", shell::LoadErrorKind::Network));
  app_.clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(fail(kOrigin + "/", shell::LoadErrorKind::Network));
  EXPECT_EQ(reconnects(), 2u);
}

TEST_F(LostConnectionRules, TheWindowReturnsToThePageItWasOnWhenThePortalIsBack) {
  ASSERT_TRUE(window_->navigate(kOrigin + "/cases/new"));
  ASSERT_TRUE(fail(kOrigin + "/cases", shell::LoadErrorKind::Network));
  // Reloads and retries of the connecting page keep the page.
  EXPECT_TRUE(navigation_allowed(kStart));
  EXPECT_TRUE(navigation_allowed(kStart));
  EXPECT_FALSE(navigation_allowed(kOrigin + "/"));
  EXPECT_EQ(window_->current_url, kOrigin + "/cases/new");
  EXPECT_EQ(window_->back_list, (std::vector<std::string>{kStart, kOrigin + "/"}));

  // A second loss while the window is on its way back out of the connecting page (the
  // failure's own page is the connecting page) keeps the page of the first.
  app_.clock_.advance(portal::kReconnectPause);
  ASSERT_TRUE(fail(kOrigin + "/cases", shell::LoadErrorKind::Network));
  app_.clock_.advance(portal::kReconnectPause);
  ASSERT_TRUE(fail(kOrigin + "/", shell::LoadErrorKind::Network));
  EXPECT_FALSE(navigation_allowed(kOrigin + "/"));
  EXPECT_EQ(window_->current_url, kOrigin + "/cases/new");
}

TEST_F(LostConnectionRules, WithoutAPageToReturnToTheHandOverGoesToTheRoot) {
  struct Case {
    std::string what;
    std::function<void()> between;  // after the loss, before the hand-over
    std::string hand_over = kOrigin + "/";
  };
  const std::vector<Case> cases = {
      {"the member left the connecting page first (the tray's Alerts)",
       [this] { EXPECT_TRUE(navigation_allowed(kOrigin + "/notifications")); }},
      {"the page is no longer the one before the connecting page",
       [this] { window_->back_list.back() = kStart; }},
      {"the hand-over goes somewhere else than the root", [] {}, kOrigin + "/?from=start"},
      {"the window does not show the connecting page", [this] { window_->current_url = kOrigin + "/help"; }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(window_->navigate(kOrigin + "/cases/new"));
    app_.clock_.advance(portal::kReconnectPause);
    ASSERT_TRUE(fail(kOrigin + "/cases", shell::LoadErrorKind::Network)) << c.what;
    c.between();
    if (c.what.starts_with("the page is no longer")) {
      // Refused, then the go-back finds another page before: the root after all.
      EXPECT_FALSE(navigation_allowed(c.hand_over)) << c.what;
      EXPECT_EQ(window_->current_url, c.hand_over) << c.what;
    } else {
      EXPECT_TRUE(navigation_allowed(c.hand_over)) << c.what;
    }
    // Forgotten either way.
    EXPECT_TRUE(navigation_allowed(kStart)) << c.what;
    EXPECT_TRUE(navigation_allowed(kOrigin + "/")) << c.what;
  }

  // A connection lost where no portal page was shown (the first hand-over itself) has none.
  test::FakeApp fresh;
  auto window = fresh.make_main_window(kStart);
  portal::Attention attention;
  portal::store_start_url(*window, attention);
  portal::LostConnection lost;
  EXPECT_TRUE(lost.handle(fresh, attention, {kOrigin + "/", shell::LoadErrorKind::Network, true, kStart}));
  EXPECT_FALSE(lost.return_instead(fresh, attention, kOrigin + "/"));
}

}  // namespace
}  // namespace corvane::app
