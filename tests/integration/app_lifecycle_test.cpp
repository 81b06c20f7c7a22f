// Start-up, the setup step, the tray and the way out, driven through the fake shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/single_instance.h"
#include "config/configuration.h"
#include "portal/attention.h"
#include "support/fake_shell.h"
#include "support/manual_clock.h"
#include "system/local_file_system.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CountingUpdates final : public UpdateControl {
 public:
  void start_schedule() override { ++schedules; }
  void check_now() override { ++checks; }
  void stop() override { ++stops; }
  int schedules = 0;
  int checks = 0;
  int stops = 0;
};

class AppLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(CORVANE_BINARY_DIR) / "test-tmp" /
            (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    executable_ = root_ / "corvane-portal";
    std::ofstream(executable_) << "#!/bin/sh\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fresh app over a fresh fake shell. `shell` and `updates` stay valid while the app lives.
  std::unique_ptr<App> make_app() {
    auto shell = std::make_unique<FakeShell>();
    shell_ = shell.get();
    shell_made_ = false;
    AppEnvironment env;
    env.make_shell = [this, s = std::make_shared<std::unique_ptr<FakeShell>>(std::move(shell))]() mutable {
      shell_made_ = true;
      return std::unique_ptr<shell::Shell>(std::move(*s));
    };
    env.clock = &clock_;
    env.socket_path = (root_ / "si.sock").string();
    env.working_directory = root_.string();
    env.paths.home = (root_ / "home").string();
    env.executable = executable_;
    env.files = &system::local_file_system();
    env.make_updates = [this](shell::AppHandle&) {
      auto u = std::make_unique<CountingUpdates>();
      updates_ = u.get();
      return u;
    };
    return std::make_unique<App>(std::move(env));
  }

  fs::path autostart_entry() const { return root_ / "home/.config/autostart/corvane-portal.desktop"; }
  fs::path data_folder() const { return root_ / "home/.local/share/com.marrowbycorvane.portal"; }

  static bool logged(const std::vector<std::string>& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) != log.end();
  }
  static std::ptrdiff_t index_of(const std::vector<std::string>& log, const std::string& entry) {
    auto it = std::find(log.begin(), log.end(), entry);
    return it == log.end() ? -1 : it - log.begin();
  }

  fs::path root_;
  fs::path executable_;
  test::ManualClock clock_;
  FakeShell* shell_ = nullptr;
  CountingUpdates* updates_ = nullptr;
  bool shell_made_ = false;
};

TEST_F(AppLifecycle, SetupRunsItsStepsInOrderAndShowsTheWindow) {
  auto app = make_app();
  std::vector<std::string> log;
  shell_->while_running = [&] { log = shell_->log(); };
  EXPECT_EQ(app->run({"/opt/corvane/corvane-portal"}), 0);

  const auto run = index_of(log, "run");
  const auto window = index_of(log, "create_window main");
  const auto url = index_of(log, "window.url");
  const auto tray = index_of(log, "create_tray tray");
  const auto show = index_of(log, "window.show");
  ASSERT_GE(run, 0);
  EXPECT_LT(index_of(log, "register_call_scheme"), run);
  EXPECT_LT(run, window);
  EXPECT_LT(window, url);
  EXPECT_LT(url, tray);
  EXPECT_LT(tray, show);
  // Show main window: un-minimise, show, focus, in that order.
  EXPECT_EQ(index_of(log, "window.unminimize") + 1, show);
  EXPECT_EQ(show + 1, index_of(log, "window.focus"));
  EXPECT_EQ(updates_->schedules, 1);

  // The first run switched start at login on before the tray read its mark.
  EXPECT_TRUE(fs::exists(autostart_entry()));
  std::ifstream marker(data_folder() / "autostart-set");
  std::string content((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "0.1.1");
}

TEST_F(AppLifecycle, MainWindowOptions) {
  auto app = make_app();
  app->run({"app"});
  auto w = shell_->window("main");
  ASSERT_TRUE(w);
  const auto& o = w->options();
  EXPECT_EQ(o.title, "Corvane Portal");
  EXPECT_EQ(o.url, "corvane-app://localhost/index.html");
  EXPECT_EQ(o.inner_size, (shell::Size{1280, 840}));
  EXPECT_EQ(o.min_inner_size, (shell::Size{420, 520}));
  EXPECT_FALSE(o.visible);
  EXPECT_EQ(o.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/18.0 Safari/605.1.15 CorvaneDesktop/0.1.1");
  EXPECT_FALSE(o.init_scripts.empty());
  EXPECT_TRUE(o.handlers.navigation && o.handlers.new_window && o.handlers.download_requested &&
              o.handlers.download_finished);
}

TEST_F(AppLifecycle, HiddenSwitchIsMatchedExactly) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  const std::vector<Case> cases = {
      {{"app"}, true},
      {{"app", "--hidden"}, false},
      {{"app", "--x", "--hidden", "--y"}, false},
      {{"--hidden"}, false},  // the program path is scanned too
      {{"app", "--Hidden"}, true},
      {{"app", "-hidden"}, true},
      {{"app", "---hidden"}, true},
      {{"app", "--hidden=1"}, true},
      {{"app", "--hidden "}, true},
      {{"app", "--hiddenx"}, true},
      {{"app", "hidden"}, true},
      {{"app", std::string("--hidden\xff")}, true},
  };
  for (const auto& c : cases) {
    auto app = make_app();
    app->run(c.args);
    auto w = shell_->window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->visible, c.shown) << ::testing::PrintToString(c.args);
    // The tray exists either way.
    EXPECT_TRUE(shell_->tray("tray"));
  }
}

TEST_F(AppLifecycle, ClosingTheMainWindowHidesIt) {
  auto app = make_app();
  bool cancelled = false;
  bool other = true;
  bool visible_after = true;
  shell_->while_running = [&] {
    cancelled = shell_->fire_window_event("main", shell::WindowEvent::CloseRequested);
    visible_after = shell_->window("main")->visible;
    other = shell_->fire_window_event("other", shell::WindowEvent::CloseRequested);
  };
  EXPECT_EQ(app->run({"app"}), 0);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(visible_after);
  EXPECT_FALSE(other);
}

TEST_F(AppLifecycle, CloseStaysCancelledWhenHidingFails) {
  auto app = make_app();
  bool cancelled = false;
  shell_->while_running = [&] {
    shell_->window("main")->failing.insert("hide");
    cancelled = shell_->fire_window_event("main", shell::WindowEvent::CloseRequested);
  };
  app->run({"app"});
  EXPECT_TRUE(cancelled);
}

TEST_F(AppLifecycle, QuitEndsWithItsStatusAndWritesWindowState) {
  auto app = make_app();
  shell_->while_running = [&] {
    shell_->window("main")->size = {1000, 700};
    shell_->tray("tray")->choose("quit");
  };
  EXPECT_EQ(app->run({"app"}), 0);
  EXPECT_EQ(shell_->exit_status(), 0);
  EXPECT_TRUE(fs::exists(data_folder() / ".window-state.json"));
  EXPECT_EQ(updates_->stops, 1);
}

TEST_F(AppLifecycle, SetupFailureIsReportedAndEndsAbnormally) {
  auto app = make_app();
  shell_->fail_create_window = true;
  ::testing::internal::CaptureStderr();
  const int status = app->run({"app"});
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_EQ(err, "Failed to setup app: window creation failed\n");
  EXPECT_FALSE(shell_->tray("tray"));
}

TEST_F(AppLifecycle, TrayFailureEndsTheSetup) {
  auto app = make_app();
  shell_->fail_create_tray = true;
  ::testing::internal::CaptureStderr();
  EXPECT_NE(app->run({"app"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: tray creation failed\n");
}

TEST_F(AppLifecycle, TrayMenuIsBuiltInOrderWithTheFirstRunMark) {
  auto app = make_app();
  app->run({"app", "--hidden"});
  auto tray = shell_->tray("tray");
  ASSERT_TRUE(tray);
  std::vector<std::string> rows;
  for (const auto& e : tray->definition.menu) {
    std::string kind = e.kind == shell::MenuEntryKind::Separator ? "sep"
                       : e.kind == shell::MenuEntryKind::CheckItem ? "check"
                                                                   : "item";
    rows.push_back(kind + "|" + e.id + "|" + e.label + "|" + (e.enabled ? "on" : "off") + "|" +
                   (e.checked ? "x" : ""));
  }
  EXPECT_THAT(rows, ElementsAre("item|open|Open Corvane Portal|on|", "item|alerts|Alerts|on|",
                                "item|report|File a Report|on|", "item|reload|Reload|on|", "sep|||on|",
                                "check|autostart|Start with computer|on|x", "item|update|Check for updates|on|",
                                "item|version|Version 0.1.1|off|", "sep|||on|",
                                "item|quit|Quit Corvane Portal|on|"));
  EXPECT_EQ(tray->definition.tooltip, "Corvane Portal");
  EXPECT_FALSE(tray->definition.menu_on_left_click);
  EXPECT_EQ(tray->definition.icon.width, 32u);
  EXPECT_EQ(tray->definition.icon.rgba.size(), 4096u);
}

TEST_F(AppLifecycle, LaterRunKeepsTheUsersChoice) {
  {
    auto app = make_app();
    shell_->while_running = [&] { shell_->tray("tray")->choose("autostart"); };
    app->run({"app", "--hidden"});
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_FALSE(shell_->tray("tray")->checked["autostart"]);
  }
  auto app = make_app();
  app->run({"app", "--hidden"});
  EXPECT_FALSE(fs::exists(autostart_entry()));
  for (const auto& e : shell_->tray("tray")->definition.menu) {
    if (e.id == "autostart") {
      EXPECT_FALSE(e.checked);
    }
  }
}

TEST_F(AppLifecycle, TrayActions) {
  auto app = make_app();
  std::vector<std::string> after_alerts, after_report, after_version;
  shell_->while_running = [&] {
    auto tray = shell_->tray("tray");
    auto window = shell_->window("main");
    shell_->clear_log();
    tray->choose("version");
    tray->choose("no-such-id");
    after_version = shell_->log();

    tray->choose("alerts");
    after_alerts = {window->current_url, window->visible ? "visible" : "hidden"};
    (void)window->hide();
    tray->choose("report");
    after_report = {window->current_url, window->visible ? "visible" : "hidden"};

    tray->choose("autostart");  // on after the first run: now off
    EXPECT_FALSE(tray->checked["autostart"]);
    EXPECT_FALSE(fs::exists(autostart_entry()));
    tray->choose("autostart");
    EXPECT_TRUE(tray->checked["autostart"]);
    EXPECT_TRUE(fs::exists(autostart_entry()));

    tray->choose("update");
    tray->choose("update");

    (void)window->hide();
    tray->choose("open");
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);

    (void)window->hide();
    window->current_url = std::string(config::kPortalOrigin) + "/somewhere";
    tray->choose("reload");
    EXPECT_EQ(window->current_url, "corvane-app://localhost/index.html");
    EXPECT_TRUE(window->visible);
  };
  app->run({"app", "--hidden"});
  EXPECT_TRUE(after_version.empty()) << ::testing::PrintToString(after_version);
  EXPECT_THAT(after_alerts, ElementsAre(std::string(config::kPortalOrigin) + "/notifications", "visible"));
  EXPECT_THAT(after_report, ElementsAre(std::string(config::kPortalOrigin) + "/cases/new", "visible"));
  EXPECT_EQ(updates_->checks, 2);
}

TEST_F(AppLifecycle, OnlyAPrimaryClickReleaseShowsTheWindow) {
  auto app = make_app();
  std::vector<bool> shown;
  shell_->while_running = [&] {
    auto tray = shell_->tray("tray");
    auto window = shell_->window("main");
    using K = shell::TrayClick::Kind;
    using B = shell::MouseButton;
    using S = shell::MouseButtonState;
    const std::vector<shell::TrayClick> clicks = {
        {K::Click, B::Left, S::Down}, {K::Click, B::Right, S::Up}, {K::Click, B::Middle, S::Up},
        {K::DoubleClick, B::Left, S::Up}, {K::Enter, B::Left, S::Up}, {K::Move, B::Left, S::Up},
        {K::Leave, B::Left, S::Up},   {K::Click, B::Left, S::Up}};
    for (const auto& c : clicks) {
      (void)window->hide();
      tray->click(c);
      shown.push_back(window->visible);
    }
  };
  app->run({"app", "--hidden"});
  EXPECT_THAT(shown, ElementsAre(false, false, false, false, false, false, false, true));
}

TEST_F(AppLifecycle, SecondLaunchHandsOverAndBringsTheFirstWindowUp) {
  auto first = make_app();
  FakeShell* first_shell = shell_;
  int second_status = -1;
  bool second_made_shell = true;
  bool shown = false;
  first_shell->while_running = [&] {
    auto window = first_shell->window("main");
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(fs::exists(root_ / "si.sock"));
    std::thread([&] {
      auto second = make_app();
      second_status = second->run({"app", "--hidden"});
      second_made_shell = shell_made_;
    }).join();
    for (int i = 0; i < 200 && !window->visible; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shown = window->visible;
  };
  first->run({"app", "--hidden"});
  EXPECT_EQ(second_status, 0);
  EXPECT_FALSE(second_made_shell);
  EXPECT_TRUE(shown);
  // The socket file goes away with the first instance.
  EXPECT_FALSE(fs::exists(root_ / "si.sock"));
}

TEST_F(AppLifecycle, ALeftoverSocketFileDoesNotStopTheStart) {
  std::ofstream(root_ / "si.sock") << "garbage";
  auto app = make_app();
  bool listening = false;
  shell_->while_running = [&] { listening = fs::is_socket(root_ / "si.sock"); };
  EXPECT_EQ(app->run({"app"}), 0);
  EXPECT_TRUE(shell_made_);
  EXPECT_TRUE(listening);
}

TEST_F(AppLifecycle, LaunchLinksShowTheWindowEvenWhenHidden) {
  auto app = make_app();
  const std::string token(24, 'a');
  app->run({"app", "--hidden", "corvane://signin?t=" + token});
  auto w = shell_->window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->current_url, std::string(config::kPortalOrigin) + "/auth/desktop/finish?t=" + token);
}

TEST_F(AppLifecycle, SecondLaunchLinksArriveAsTheNewUrlEvent) {
  auto first = make_app();
  FakeShell* first_shell = shell_;
  const std::string token(30, 'b');
  std::string url_after;
  first_shell->while_running = [&] {
    auto window = first_shell->window("main");
    std::thread([&] { make_app()->run({"app", "corvane://signin?t=" + token}); }).join();
    for (int i = 0; i < 200 && window->current_url.find(token) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    url_after = window->current_url;
  };
  first->run({"app", "--hidden"});
  EXPECT_EQ(url_after, std::string(config::kPortalOrigin) + "/auth/desktop/finish?t=" + token);
}

}  // namespace
}  // namespace corvane::app
