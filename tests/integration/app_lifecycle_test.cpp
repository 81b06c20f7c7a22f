// Start-up, the setup step, the tray and the way out, driven through the fake shell.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/main_window.h"
#include "app/single_instance.h"
#include "config/configuration.h"
#include "portal/attention.h"
#include "support/fake_shell.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "system/local_file_system.h"
#include "system/window_state_file.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Does no updating: each override only counts its calls, so a test can tell that the app asked for
// a schedule, a check or a stop, and how many times.
class CountingUpdates final : public UpdateControl {
 public:
  void start_schedule() override { ++schedules; }
  void check_now() override { ++checks; }
  void stop() override { ++stops; }
  int schedules = 0;
  int checks = 0;
  int stops = 0;
};

// Holds what outlives a single app: the temporary home, the manual clock and pointers into the
// fakes. A test may make several apps, and each make_app() points shell_ at the new fake and
// resets shell_made_, so a test with two launches must save what it needs of the first one before
// making the second.
class AppLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    executable_ = root_ / "corvane-portal";
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before an app is given its path.
    std::ofstream(executable_) << "#!/bin/sh\n";
  }

  // A fresh app over a fresh fake shell. `shell` and `updates` stay valid while the app lives.
  std::unique_ptr<App> make_app(std::string activation_token = {}) {
    auto shell = std::make_unique<FakeShell>();
    // Taken before the pointer moves into the factory below. Once the factory has run, the app's
    // side owns the fake and this is only a view of it.
    shell_ = shell.get();
    shell_made_ = false;
    AppEnvironment env;
    // A lambda holding the unique_ptr directly could not be copied; the shared_ptr around it keeps
    // the factory copyable, as a std::function needs. The factory has one shell to give: after a
    // successful call the inner pointer is empty.
    env.make_shell = [this, s = std::make_shared<std::unique_ptr<FakeShell>>(
                                std::move(shell))]() mutable -> Result<std::unique_ptr<shell::Shell>> {
      // Read when the app calls the factory, not when make_app() runs. It returns before
      // shell_made_ is set, so that flag stays false for a shell that failed.
      if (shell_error_) return fail(*shell_error_);
      shell_made_ = true;
      return std::unique_ptr<shell::Shell>(std::move(*s));
    };
    env.clock = &clock_;
    env.socket_path = (root_ / "si.sock").string();
    env.lock_place = {root_.string(), "", "si.lock"};
    // The exchange leaves -1 behind, so a descriptor goes to exactly one app and the next one made
    // gets none unless the test sets it again.
    env.start_report_fd = std::exchange(start_report_fd_, -1);
    env.working_directory = root_.string();
    env.activation_token = std::move(activation_token);
    env.paths.home = (root_ / "home").string();
    // Worked out from env.paths, so the home folder has to be set first; otherwise the data folder
    // would not lie under the temporary home.
    env.data_folder = system::linux_data_folder(env.paths);
    env.executable = executable_;
    env.files = &system::local_file_system();
    // updates_ is set only when the app calls this, so it is read during or after run(), never
    // straight after make_app().
    env.make_updates = [this](base::AppHandle&) {
      auto u = std::make_unique<CountingUpdates>();
      updates_ = u.get();
      return u;
    };
    return std::make_unique<App>(std::move(env));
  }

  // Tests take the existence of this file to mean that start at login is on.
  fs::path autostart_entry() const { return root_ / "home/.config/autostart/corvane-portal.desktop"; }
  // Written out rather than taken from the environment's data folder, so the tests also notice
  // when the computed location changes.
  fs::path data_folder() const { return root_ / "home/.local/share/com.marrowbycorvane.portal"; }

  // Compares whole entries, so an operation logged with an argument, such as a navigation, must be
  // given with that argument.
  static bool logged(const std::vector<std::string>& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) != log.end();
  }
  // Position of the first equal entry, or -1 when there is none. A caller that compares positions
  // must rule out -1 first, as it sorts before every real one.
  static std::ptrdiff_t index_of(const std::vector<std::string>& log, const std::string& entry) {
    auto it = std::find(log.begin(), log.end(), entry);
    return it == log.end() ? -1 : it - log.begin();
  }

  // A short temporary folder: the single-instance socket inside must stay under 108 bytes.
  test::TempFolder temp_;
  // Initialised from temp_, so it must stay declared after it: members are set up in order of
  // declaration.
  fs::path root_ = temp_.path();
  fs::path executable_;
  // Each app gets a pointer to this clock. The apps are locals of the test body and so are gone
  // before the fixture is; time carries on from one app to the next within a test.
  test::ManualClock clock_;
  FakeShell* shell_ = nullptr;
  CountingUpdates* updates_ = nullptr;
  // Tells a launch that built a window backend from one that ended earlier, by answering --version
  // or handing over to a running instance.
  bool shell_made_ = false;
  std::optional<std::string> shell_error_;  // the shell factory fails with this
  int start_report_fd_ = -1;                // handed to the next app made, which owns it
};

// A pipe whose write end the next app gets as its start report; read() returns everything
// written once every write end is closed.
class ReportPipe {
 public:
  ReportPipe() {
    // When no pipe can be made both ends are -1: the destructor then closes nothing and read()
    // returns an empty string.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~ReportPipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  // A copy would close the same descriptor a second time.
  ReportPipe(const ReportPipe&) = delete;
  ReportPipe& operator=(const ReportPipe&) = delete;
  // Ownership passes to the caller, and a second call gives -1. Until the write end has been
  // handed over and closed, read() cannot come to an end.
  int give_write_end() { return std::exchange(fds_[1], -1); }
  // Blocks until every copy of the write end is closed, then returns all that was written. An
  // empty result means that the other side closed without reporting, though a read error ends the
  // loop in the same way.
  std::string read() {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(AppLifecycle, SetupRunsItsStepsInOrderAndShowsTheWindow) {
  auto app = make_app();
  std::vector<std::string> log;
  // Copied while the loop is running, so that nothing logged on the way out gets into the
  // comparison.
  shell_->while_running = [&] { log = shell_->log(); };
  EXPECT_EQ(app->run({"/opt/corvane/corvane-portal"}), 0);

  // Every step must be there: a missing one would otherwise compare as -1.
  std::vector<std::ptrdiff_t> at;
  // The order of this list is the expected order, and the checks below use its indices: 5 is
  // window.unminimize, 6 window.show and 7 window.focus. A step added before those shifts them.
  for (const char* step : {"register_call_scheme", "run", "create_window main", "window.url",
                           "create_tray tray", "window.unminimize", "window.show", "window.focus"}) {
    at.push_back(index_of(log, step));
    ASSERT_GE(at.back(), 0) << step << " missing from " << ::testing::PrintToString(log);
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << ::testing::PrintToString(log);
  // Show main window: un-minimise, show, focus, one right after the other.
  EXPECT_EQ(at[5] + 1, at[6]);
  EXPECT_EQ(at[6] + 1, at[7]);
  EXPECT_EQ(updates_->schedules, 1);

  // The first run switched start at login on before the tray read its mark.
  EXPECT_TRUE(fs::exists(autostart_entry()));
  std::ifstream marker(data_folder() / "autostart-set");
  std::string content((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  // The marker holds the bare version; even a trailing newline would fail the comparison.
  EXPECT_EQ(content, config::kVersion);
}

TEST_F(AppLifecycle, StartUpClearsWhatEarlierDownloadsLeftInTheDownloadsFolder) {
  auto app = make_app();
  std::vector<std::string> log;
  shell_->while_running = [&] { log = shell_->log(); };
  app->run({"app", "--hidden"});
  // The folder must come from the home the app was given. A path under the real user's home would
  // not match.
  EXPECT_TRUE(logged(log, "remove_download_leftovers " + (root_ / "home" / "Downloads").string()));
}

TEST_F(AppLifecycle, MainWindowOptions) {
  auto app = make_app();
  app->run({"app"});
  auto w = shell_->window("main");
  ASSERT_TRUE(w);
  const auto& o = w->options();
  EXPECT_EQ(o.title, "Corvane Portal");
  EXPECT_EQ(o.url, "corvane-app://localhost/index.html");
  // The extra parentheses are needed because the preprocessor does not group by braces and would
  // split the macro argument at the comma.
  EXPECT_EQ(o.inner_size, (base::Size{1280, 840}));
  EXPECT_EQ(o.min_inner_size, (base::Size{420, 520}));
  // The window is created hidden even on a launch without --hidden; showing it is a later step of
  // its own.
  EXPECT_FALSE(o.visible);
  EXPECT_EQ(o.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/18.0 Safari/605.1.15 CorvaneDesktop/" +
                std::string(config::kVersion));
  EXPECT_FALSE(o.init_scripts.empty());
  EXPECT_TRUE(o.handlers.navigation && o.handlers.new_window && o.handlers.download_proposal &&
              o.handlers.download_requested && o.handlers.download_finished);
}

// The shell hands over only the suggested name; the proposal and the decision are made in the
// Downloads folder of the environment the app was given.
TEST_F(AppLifecycle, DownloadsGoToTheGivenHomesDownloadsFolder) {
  auto app = make_app();
  app->run({"app"});
  auto w = shell_->window("main");
  ASSERT_TRUE(w);
  const auto& handlers = w->options().handlers;
  ASSERT_TRUE(handlers.download_proposal && handlers.download_requested);
  const fs::path downloads = root_ / "home" / "Downloads";
  fs::create_directories(downloads);
  // Takes the plain name, so that the proposal below has to move on to a numbered one.
  std::ofstream(downloads / "report.pdf") << "x";

  // The "../" is dropped, leaving report.pdf; that name is taken, so the number goes in before the
  // extension and the proposal is Downloads/report (1).pdf.
  const std::string proposal = handlers.download_proposal("../report.pdf");
  EXPECT_EQ(proposal, (downloads / "report (1).pdf").string());
  // An accepted download is answered with the very path that was proposed.
  EXPECT_EQ(handlers.download_requested("https://localhost:8443/files/report.pdf", proposal), proposal);
}

TEST_F(AppLifecycle, HiddenSwitchIsMatchedExactly) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  // Only an argument equal to --hidden byte for byte counts, at whatever position. The rest are
  // near misses: other case, one dash or three, a value, a trailing space, a longer word, no
  // dashes, and a trailing byte that is not valid UTF-8.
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
    // The app of the previous case is destroyed at the end of its round, so each launch here is a
    // first instance and not a second launch that hands over.
    auto app = make_app();
    app->run(c.args);
    auto w = shell_->window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->visible, c.shown) << ::testing::PrintToString(c.args);
    // The tray exists either way.
    EXPECT_TRUE(shell_->tray("tray"));
  }
}

// Closing hides the window while a tray host shows the icon to bring it back from; without one
// (stock GNOME, a panel that went away) the window is minimised so that it stays findable.
TEST_F(AppLifecycle, ClosingHidesTheWindowWithATrayHostAndMinimisesItWithout) {
  struct Step {
    std::optional<bool> host_report;  // what the tray reports before the close, if anything
    const char* outcome;              // the window operation the close ends in
    const char* said;                 // the line on stderr for the report, if any
  };
  // The steps run in one app and build on each other. The fourth repeats the third's report, so it
  // must hide again but print nothing; the fifth and sixth change the answer both ways, so each
  // prints its line again.
  const std::vector<Step> steps = {
      {std::nullopt, "window.minimize", ""},  // not known yet: no tray to count on
      {false, "window.minimize", kNoTrayHostMessage.data()},
      {true, "window.hide", kTrayHostedMessage.data()},
      {true, "window.hide", ""},  // the same answer again says nothing
      {false, "window.minimize", kNoTrayHostMessage.data()},
      {true, "window.hide", kTrayHostedMessage.data()},
  };
  auto app = make_app();
  std::vector<std::string> outcomes;
  std::vector<std::string> said;
  // Starts as true so that the EXPECT_FALSE below can pass only if the event was really fired and
  // answered.
  bool other = true;
  bool all_cancelled = true;
  shell_->while_running = [&] {
    auto window = shell_->window("main");
    for (const auto& step : steps) {
      ::testing::internal::CaptureStderr();
      // Only this call runs under the capture, so the text belongs to the report and not to the
      // close that follows.
      if (step.host_report) shell_->tray()->set_hosted(*step.host_report);
      said.push_back(::testing::internal::GetCapturedStderr());
      // Undoes the previous step's hide or minimise, so that every close starts from a window in
      // view. Clearing the log afterwards leaves only what the close itself does.
      bring_window_forward(*window);
      shell_->clear_log();
      // The event must stand on the left of the &&: the other way round, one close that was not
      // cancelled would keep all later ones from being fired.
      all_cancelled = shell_->fire_window_event("main", shell::WindowEvent::CloseRequested) && all_cancelled;
      outcomes.push_back(shell_->log().back());
    }
    // Only the main window's close is held back; for another label the event is left uncancelled.
    other = shell_->fire_window_event("other", shell::WindowEvent::CloseRequested);
  };
  EXPECT_EQ(app->run({"app"}), 0);
  EXPECT_TRUE(all_cancelled) << "the window is never closed";
  EXPECT_FALSE(other);
  ASSERT_EQ(outcomes.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(outcomes[i], steps[i].outcome) << "step " << i;
    // An empty expected text means that nothing at all was printed; otherwise it is the message
    // and one newline.
    EXPECT_EQ(said[i], *steps[i].said ? std::string(steps[i].said) + "\n" : "") << "step " << i;
  }
}

TEST_F(AppLifecycle, CloseStaysCancelledWhenHidingOrMinimisingFails) {
  // With a tray host the close takes the hide path and without one the minimise path. Both
  // operations are made to fail, yet the close must still be cancelled, or the window would really
  // be closed.
  for (const bool hosted : {true, false}) {
    auto app = make_app();
    bool cancelled = false;
    shell_->while_running = [&] {
      shell_->tray()->set_hosted(hosted);
      shell_->window("main")->failing = {"hide", "minimize"};
      cancelled = shell_->fire_window_event("main", shell::WindowEvent::CloseRequested);
    };
    app->run({"app"});
    EXPECT_TRUE(cancelled) << hosted;
  }
}

TEST_F(AppLifecycle, QuitEndsWithItsStatusAndWritesWindowState) {
  auto app = make_app();
  shell_->while_running = [&] {
    auto window = shell_->window("main");
    // Set before quitting, as the saved file must show the geometry at the end and not the one the
    // window was created with.
    window->size = {1000, 700};
    window->position = {40, 60};
    shell_->tray("tray")->choose("quit");
  };
  EXPECT_EQ(app->run({"app"}), 0);
  EXPECT_EQ(shell_->exit_status(), 0);
  EXPECT_EQ(updates_->stops, 1);
  std::ifstream in(data_folder() / ".window-state.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto saved = system::parse_window_state(text);
  ASSERT_TRUE(saved) << text;
  ASSERT_TRUE(saved->contains("main")) << text;
  const auto& main = saved->at("main");
  // Comparing the four values as one vector shows them all together when one differs.
  EXPECT_EQ((std::vector<std::int64_t>{main.width, main.height, main.x, main.y}),
            (std::vector<std::int64_t>{1000, 700, 40, 60}));
  EXPECT_FALSE(main.maximized);
  EXPECT_FALSE(main.fullscreen);
  EXPECT_TRUE(main.decorated);
}

// An update check that ends the application does so from its own thread: it only asks the loop
// to end, and the way out (joining that very thread among others) runs on the UI thread.
TEST_F(AppLifecycle, AQuitFromAnotherThreadOnlyAsksTheLoopToEnd) {
  // Each status shows where an ending came from: 3 must travel from quit() through the loop to
  // run(). In the exit check at the end, 42 is reached only if the late quit returns; had quit(0)
  // ended the child process, its status would be 0.
  auto app = make_app();
  const fs::path socket = root_ / "si.sock";
  shell_->while_running = [&] {
    // Joined inside the loop's callback, so the UI thread is blocked here. A quit() that waited
    // for the UI thread would never return.
    std::thread([&] { app->quit(3); }).join();
    EXPECT_TRUE(fs::exists(socket)) << "nothing of the way out on the asking thread";
    EXPECT_EQ(updates_->stops, 0);
  };
  EXPECT_EQ(app->run({"app"}), 3);
  EXPECT_EQ(updates_->stops, 1);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(fs::exists(data_folder() / ".window-state.json"));

  // A quit that comes once the loop has ended (a check finishing on the way out) changes
  // nothing: the process is not ended under the way out.
  EXPECT_EXIT(
      {
        std::thread([&] { app->quit(0); }).join();
        std::_Exit(42);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST_F(AppLifecycle, SetupFailureIsReportedAndEndsAbnormally) {
  auto app = make_app();
  // Set after make_app(), which creates the fake, and before run(), which uses it.
  shell_->fail_create_window = true;
  ::testing::internal::CaptureStderr();
  const int status = app->run({"app"});
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_EQ(err, "corvane-portal: Failed to setup app: window creation failed\n");
  // The tray comes after the window in the setup, so a window that fails must leave no tray
  // behind.
  EXPECT_FALSE(shell_->tray("tray"));
}

TEST_F(AppLifecycle, TrayFailureEndsTheSetup) {
  auto app = make_app();
  // Fails one step later than the test above, when the main window already exists; the report has
  // the same form and only the cause differs.
  shell_->fail_create_tray = true;
  ::testing::internal::CaptureStderr();
  EXPECT_NE(app->run({"app"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "corvane-portal: Failed to setup app: tray creation failed\n");
}

TEST_F(AppLifecycle, AShellThatCannotBeMadeEndsWithOneLineAndFreesTheSocket) {
  shell_error_ = "cannot load the window backend: /opt/corvane/libcorvane-shell-gtk.so: file too short";
  auto app = make_app();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app->run({"app"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "corvane-portal: error while building the Corvane Portal app: cannot load the window backend: "
            "/opt/corvane/libcorvane-shell-gtk.so: file too short\n");
  EXPECT_FALSE(shell_made_);
  EXPECT_FALSE(fs::exists(root_ / "si.sock"));

  // The next start is the running instance again.
  shell_error_.reset();
  // The first app is still alive here, so the socket must have been given up by its run() and not
  // by its destructor. That a shell gets made shows that this start did not hand over.
  auto next = make_app();
  EXPECT_EQ(next->run({"app"}), 0);
  EXPECT_TRUE(shell_made_);
}

TEST_F(AppLifecycle, TrayMenuIsBuiltInOrderWithTheFirstRunMark) {
  auto app = make_app();
  app->run({"app", "--hidden"});
  auto tray = shell_->tray("tray");
  ASSERT_TRUE(tray);
  // Each entry is flattened to kind|id|label|on or off|x when checked, so one comparison covers
  // order and content. A separator has no id or label and gives "sep|||on|"; the autostart row
  // ends in x because the first run switched it on.
  std::vector<std::string> rows;
  for (const auto& e : tray->definition.menu) {
    std::string kind = e.kind == shell::MenuEntryKind::Separator   ? "sep"
                       : e.kind == shell::MenuEntryKind::CheckItem ? "check"
                                                                   : "item";
    rows.push_back(kind + "|" + e.id + "|" + e.label + "|" + (e.enabled ? "on" : "off") + "|" +
                   (e.checked ? "x" : ""));
  }
  EXPECT_THAT(rows,
              ElementsAre("item|open|Open Corvane Portal|on|", "item|alerts|Alerts|on|",
                          "item|report|File a Report|on|", "item|reload|Reload|on|", "sep|||on|",
                          "check|autostart|Start with computer|on|x", "item|update|Check for updates|on|",
                          "item|version|Version " + std::string(config::kVersion) + "|off|", "sep|||on|",
                          "item|quit|Quit Corvane Portal|on|"));
  EXPECT_EQ(tray->definition.tooltip, "Corvane Portal");
  EXPECT_FALSE(tray->definition.menu_on_left_click);
  EXPECT_EQ(tray->definition.icon.width, 32u);
  // 32 rows of 32 pixels at four bytes each make 4096.
  EXPECT_EQ(tray->definition.icon.rgba.size(), 4096u);
}

TEST_F(AppLifecycle, LaterRunKeepsTheUsersChoice) {
  {
    // The inner scope destroys the first app before the next is made, so the second is a later
    // start over the same home and not a hand-over.
    auto app = make_app();
    // The first run has already switched start at login on, so this one choice turns it off.
    shell_->while_running = [&] { shell_->tray("tray")->choose("autostart"); };
    app->run({"app", "--hidden"});
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_FALSE(shell_->tray("tray")->checked["autostart"]);
  }
  auto app = make_app();
  app->run({"app", "--hidden"});
  EXPECT_FALSE(fs::exists(autostart_entry()));
  // The definition is what the tray was created with, so this checks the mark as read at start-up
  // and not a later change.
  const auto& menu = shell_->tray("tray")->definition.menu;
  const auto entry =
      std::find_if(menu.begin(), menu.end(), [](const auto& e) { return e.id == "autostart"; });
  ASSERT_NE(entry, menu.end()) << "no start-at-login entry";
  EXPECT_FALSE(entry->checked);
}

TEST_F(AppLifecycle, TrayActions) {
  auto app = make_app();
  std::vector<std::string> after_alerts, after_report, after_version;
  shell_->while_running = [&] {
    auto tray = shell_->tray("tray");
    auto window = shell_->window("main");
    shell_->clear_log();
    // The version row is disabled and the other id does not exist; neither may touch the window,
    // so the log must stay empty.
    tray->choose("version");
    tray->choose("no-such-id");
    after_version = shell_->log();

    tray->choose("alerts");
    // Kept as a snapshot because the later choices change the same window. It was hidden until
    // now, so "visible" can only be the doing of this action.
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
    // Moves the page away first, so that ending on the start page proves that the reload
    // navigated.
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
    // Each of the first seven differs from the accepted click in one way: pressed instead of
    // released, another button, or another kind of event. Only the last, a left click's release,
    // may show the window.
    const std::vector<shell::TrayClick> clicks = {
        {K::Click, B::Left, S::Down},     {K::Click, B::Right, S::Up}, {K::Click, B::Middle, S::Up},
        {K::DoubleClick, B::Left, S::Up}, {K::Enter, B::Left, S::Up},  {K::Move, B::Left, S::Up},
        {K::Leave, B::Left, S::Up},       {K::Click, B::Left, S::Up}};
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
  // Kept because the second make_app() below points shell_ at another fake.
  FakeShell* first_shell = shell_;
  int second_status = -1;
  // Starts as the wrong answer, so that false must come from the second launch.
  bool second_made_shell = true;
  bool shown = false;
  std::vector<std::string> steps;
  first_shell->while_running = [&] {
    auto window = first_shell->window("main");
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(fs::exists(root_ / "si.sock"));
    // Gives the hand-over something to restore; otherwise un-minimising would make no visible
    // difference.
    window->minimized = true;
    first_shell->clear_log();
    std::thread([&] {
      // The launcher's activation token travels with the message.
      auto second = make_app("launcher-token_TIME42");
      // The --hidden of a second launch does not keep the running instance's window hidden. This
      // run() must return while the first UI thread is blocked in the join, so the hand-over
      // cannot depend on that thread.
      second_status = second->run({"app", "--hidden"});
      second_made_shell = shell_made_;
    }).join();
    // The listener only queues the work; the window comes up when the UI thread runs it.
    ASSERT_TRUE(first_shell->wait_posted()) << "the second launch was not handed to the UI thread";
    EXPECT_FALSE(window->visible);
    // Runs the queued work on this thread, which plays the UI thread, until the window is shown,
    // focused and no longer minimised.
    shown = first_shell->run_posted_until(
        [&] { return window->visible && window->focused && !window->minimized; });
    steps = first_shell->log();
  };
  first->run({"app", "--hidden"});
  EXPECT_EQ(second_status, 0);
  EXPECT_FALSE(second_made_shell);
  EXPECT_TRUE(shown);
  // Restored, shown, then presented with the token just before.
  EXPECT_THAT(steps, ElementsAre("window.unminimize", "window.show", "window.focus launcher-token_TIME42"));
  // The socket file goes away with the first instance.
  EXPECT_FALSE(fs::exists(root_ / "si.sock"));
}

// A process started by an update tells the one that started it how its start went: "up" once
// the setup step is done, "handed over" when another instance took its launch, and nothing at
// all (its end just closes) when the start failed.
TEST_F(AppLifecycle, AProcessStartedByAnUpdateReportsHowItsStartWent) {
  {
    SCOPED_TRACE("a start that reaches the end of setup");
    ReportPipe pipe;
    start_report_fd_ = pipe.give_write_end();
    auto app = make_app();
    shell_->while_running = [&] { EXPECT_TRUE(shell_->window("main")) << "runs after the setup step"; };
    EXPECT_EQ(app->run({"app", "--hidden"}), 0);
    // The app is still alive here, so it must have closed its end after reporting, or this read
    // would not return.
    EXPECT_EQ(pipe.read(), "u");
  }
  {
    SCOPED_TRACE("a setup that fails");
    ReportPipe pipe;
    start_report_fd_ = pipe.give_write_end();
    auto app = make_app();
    shell_->fail_create_window = true;
    ::testing::internal::CaptureStderr();
    EXPECT_NE(app->run({"app"}), 0);
    (void)::testing::internal::GetCapturedStderr();
    // Destroyed before reading, so that whatever the app still holds of the pipe is closed and the
    // read can end.
    app.reset();
    EXPECT_EQ(pipe.read(), "");
  }
  {
    SCOPED_TRACE("another instance is running");
    ReportPipe pipe;
    auto first = make_app();
    FakeShell* first_shell = shell_;
    int second_status = -1;
    first_shell->while_running = [&] {
      // Set only now: the first app was made with -1, so the report can come only from the second.
      start_report_fd_ = pipe.give_write_end();
      std::thread([&] {
        auto second = make_app();
        second_status = second->run({"app"});
      }).join();
    };
    first->run({"app", "--hidden"});
    EXPECT_EQ(second_status, 0);
    EXPECT_EQ(pipe.read(), "h");
  }
}

TEST_F(AppLifecycle, VersionIsAnsweredBeforeAnyWindowTrayOrSocket) {
  auto app = make_app();
  ::testing::internal::CaptureStdout();
  const int status = app->run({"app", "--version"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Corvane Portal " + std::string(config::kVersion) + "\n");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(shell_made_);
  EXPECT_FALSE(fs::exists(root_ / "si.sock"));
  // Not even the data folder may be created, so the switch must be answered before any start-up
  // work touches the home.
  EXPECT_FALSE(fs::exists(data_folder()));
}

TEST_F(AppLifecycle, TheSocketGivenUpForARelaunchCanBeTakenBack) {
  auto app = make_app();
  // The launch below calls make_app() again and replaces shell_, while this callback still needs
  // the first fake.
  FakeShell* shell = shell_;
  int second_status = -1;
  shell->while_running = [&] {
    app->release_single_instance();
    EXPECT_FALSE(fs::exists(root_ / "si.sock"));
    // Checked with a launch as well as by the file: a retaken socket that nobody listened on would
    // not bring the posted work waited for below.
    ASSERT_TRUE(app->retake_single_instance());
    EXPECT_TRUE(fs::is_socket(root_ / "si.sock"));
    EXPECT_EQ(app->single_instance_path(), (root_ / "si.sock").string());
    // A launch now hands over to this instance again.
    std::thread([&] { second_status = make_app()->run({"app"}); }).join();
    EXPECT_TRUE(shell->wait_posted());
  };
  EXPECT_EQ(app->run({"app", "--hidden"}), 0);
  EXPECT_EQ(second_status, 0);
  EXPECT_FALSE(fs::exists(root_ / "si.sock"));
}

TEST_F(AppLifecycle, ALeftoverSocketFileDoesNotStopTheStart) {
  // An ordinary file, so fs::exists() would prove nothing here; the test asks for a real socket at
  // the same path.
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
  // The parentheses matter: with braces this would be a string of two characters, the first with
  // the value 24.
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
    // Waits for the token in the address, because the link is handled only when the queued work
    // runs on this thread.
    first_shell->run_posted_until([&] { return window->current_url.find(token) != std::string::npos; });
    url_after = window->current_url;
  };
  first->run({"app", "--hidden"});
  EXPECT_EQ(url_after, std::string(config::kPortalOrigin) + "/auth/desktop/finish?t=" + token);
}

// The page's last sign of life, as an allowed attention call leaves it.
void page_called(App& app, base::TimePoint at) {
  // ASSERT_ needs a function returning void and leaves only this helper, not the calling test. The
  // time is written under the lock that guards last_seen.
  ASSERT_TRUE(app.attention().last_seen.with_lock([&](std::optional<base::TimePoint>& seen) { seen = at; }));
}

constexpr const char* kConnectingPage = "corvane-app://localhost/index.html";

TEST_F(AppLifecycle, TheWatchdogSendsAHiddenSilentWindowBackWithoutShowingIt) {
  auto app = make_app();
  std::vector<int> reloads_at;  // seconds of silence at each check that reloaded
  std::vector<std::string> log;
  shell_->while_running = [&] {
    auto window = shell_->window("main");
    window->current_url = std::string(config::kPortalOrigin) + "/dashboard";
    // The clock may move only once the watchdog is asleep on it; advancing earlier would shift the
    // start of its pause and all the times below.
    ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "no watchdog is waiting";
    // The page's call comes just after the watchdog's pause began, so the check that sees
    // 600 s of silence is the sixth, after 720 s.
    clock_.advance(std::chrono::seconds(1));
    const auto call = clock_.now();
    page_called(*app, call);
    shell_->clear_log();
    for (int check = 1; check <= 7; ++check) {
      // One second has already passed, so 119 brings the clock to the first check at 120 s. Check
      // n then sees 120n - 1 seconds of silence: 599 at the fifth, too little, and 719 at the
      // sixth, which reloads. The seventh comes only 120 s after that reload and does nothing.
      clock_.advance(check == 1 ? std::chrono::seconds(119) : std::chrono::seconds(120));
      // Once the watchdog sleeps again its check is over, so the log read next is complete.
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      const auto entries = shell_->log();
      const auto silence = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - call).count();
      if (logged(entries, std::string("window.navigate ") + kConnectingPage))
        reloads_at.push_back(int(silence));
      log.insert(log.end(), entries.begin(), entries.end());
      shell_->clear_log();
    }
  };
  app->run({"app", "--hidden"});
  // One reload at the first check after 600 s (the reload counts as a sign of life), and
  // nothing brought the window up.
  EXPECT_THAT(reloads_at, ElementsAre(719));
  EXPECT_FALSE(logged(log, "window.show"));
  EXPECT_FALSE(logged(log, "window.focus"));
  EXPECT_FALSE(shell_->window("main")->visible);
}

TEST_F(AppLifecycle, OpeningFromTheTrayReloadsAStalePageFirst) {
  struct Case {
    int silence_s;
    bool reloads;
  };
  // The limit is inclusive: 599 s of silence keeps the page and exactly 600 s reloads it.
  for (const Case c : {Case{599, false}, Case{600, true}, Case{3600, true}}) {
    SCOPED_TRACE(c.silence_s);
    auto app = make_app();
    std::vector<std::string> log;
    shell_->while_running = [&] {
      auto window = shell_->window("main");
      window->current_url = std::string(config::kPortalOrigin) + "/dashboard";
      // In view (shown and focused), so the watchdog leaves it alone however long it waits.
      ASSERT_TRUE(window->visible && window->focused);
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      page_called(*app, clock_.now());
      clock_.advance(std::chrono::seconds(c.silence_s));
      // The watchdog must have finished with the window still in view before it is hidden. Hidden
      // any earlier, a silent page could be reloaded by the watchdog instead of by the tray.
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      (void)window->hide();
      shell_->clear_log();
      shell_->tray("tray")->choose("open");
      log = shell_->log();
    };
    app->run({"app"});
    const std::string reload = std::string("window.navigate ") + kConnectingPage;
    if (c.reloads) {
      // ElementsAre also rejects extra entries, so there is exactly one reload and it comes before
      // the window is shown.
      EXPECT_THAT(log, ElementsAre(reload, "window.unminimize", "window.show", "window.focus"));
    } else {
      EXPECT_THAT(log, ElementsAre("window.unminimize", "window.show", "window.focus"));
    }
  }
}

}  // namespace
}  // namespace corvane::app
