// The update flow over the fake shell and a manual clock: schedule, deferral, notifications
// and the relaunch, with the network and process start replaced.
#include "updates/update_flow.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/notification_texts.h"
#include "support/fake_app.h"
#include "support/scripted_file_system.h"
#include "support/temp_folder.h"

namespace corvane::updates {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;

// Tests copy this release and change single fields: the version, the executable, the rollout or
// the package marks. The space in both paths is deliberate input: the launch entry in the log must
// show the program path whole, followed by its arguments.
Release release_0_1_2() {
  Release r;
  r.current_version = "0.1.1";
  r.version = "0.1.2";
  r.download_url = "https://portal.example/corvane-0.1.2.tar.gz";
  r.signature = "sig";
  r.bundle_path = "/opt/Corvane Portal";
  r.executable = "/opt/Corvane Portal/corvane-portal";
  return r;
}

// The installed update: records whether it was kept or rolled back.
class FakePending final : public PendingUpdate {
 public:
  // Keeps a reference to the app, so the app has to outlive the pending update. Writing to the
  // app's shell puts these entries in one log with the launch and quit entries, which is how the
  // tests check their order.
  explicit FakePending(FakeApp& app) : app_(app) {}
  // Reports success by returning a default Status, so the tests cover what the flow does after a
  // rollback that worked.
  Status roll_back() override {
    app_.shell_.record("update.roll_back");
    return {};
  }
  // Expected after the health entry and before the hand-off is finished: an update is kept once
  // the new process has proved itself, not when its files are in place.
  void finish() override { app_.shell_.record("update.finish"); }

 private:
  FakeApp& app_;
};

// An updater whose answers the test sets and whose calls land in the app's shell log. Checks may
// run on other threads, so the counters are atomic, and the mutex guards the results and the hold
// while a check is in progress.
class FakeUpdater final : public Updater {
 public:
  explicit FakeUpdater(FakeApp& app) : app_(app) {}
  Result<std::optional<Release>> check() override {
    // Counted before the wait below, so a test that spins until the count leaves zero knows a
    // check is under way and is, or soon will be, held.
    ++checks;
    app_.shell_.record("updater.check");
    std::unique_lock lock(mutex_);
    // A test may hold the check here to start another one meanwhile.
    held_.wait(lock, [&] { return !hold; });
    // Read after the wait and still under the lock, so the answer is the one in place when the
    // hold ends, not when the check began.
    return check_result;
  }
  void sweep_leftovers() override { app_.shell_.record("updater.sweep"); }
  // The flag changes under the mutex, so a check that has just tested it cannot miss the
  // notification. Notifying after the unlock lets the woken thread take the mutex straight away.
  void release_hold() {
    {
      std::lock_guard lock(mutex_);
      hold = false;
    }
    held_.notify_all();
  }
  // Set directly by a test before it starts the checking thread; once a check may be waiting, it
  // is cleared through release_hold().
  bool hold = false;
  // Counts and logs the attempt before looking at the scripted result, so failed installations are
  // counted too. Both callbacks are ignored: no download progress is simulated.
  Result<std::unique_ptr<PendingUpdate>> download_and_install(const Release& release, const ChunkCallback&,
                                                              const FinishedCallback&) override {
    ++installs;
    app_.shell_.record("updater.install " + release.version);
    std::lock_guard lock(mutex_);
    if (!install_result) return fail(install_result.error());
    return std::unique_ptr<PendingUpdate>(std::make_unique<FakePending>(app_));
  }
  // The locked way to change the answer between checks. Tests assign the field directly while no
  // check is running.
  void set_check_result(Result<std::optional<Release>> r) {
    std::lock_guard lock(mutex_);
    check_result = std::move(r);
  }

  std::atomic<int> checks{0};
  std::atomic<int> installs{0};
  // An empty optional inside a successful result means the check worked and found nothing newer. A
  // failed check is the error state of the Result instead.
  Result<std::optional<Release>> check_result = std::optional<Release>{};
  // The default is success. A test assigns an error to make the installation fail, and its message
  // is passed on unchanged.
  Status install_result;

 private:
  FakeApp& app_;
  std::mutex mutex_;
  std::condition_variable held_;
};

// Googletest builds a new fixture for each test, so the gate starts with no skipped version and
// the log starts afresh. Tests that loop over cases need the same separation and create their own
// app, updater and gate in each pass.
class UpdateFlow : public ::testing::Test {
 protected:
  // Each call returns new options over the same gate and stop signal, so what one check leaves in
  // the gate, such as a skipped version, is seen by the next. The callbacks use the fixture's
  // members, so threads running a check must end before the fixture does.
  CheckOptions options() {
    CheckOptions o(gate_, stop_);
    o.launch = [this](const std::filesystem::path& program, const std::vector<std::string>& args,
                      int report_fd) -> Result<int> {
      EXPECT_GE(report_fd, 0) << "the new process gets a pipe to report its start on";
      std::string line = "launch " + program.string();
      for (const auto& a : args) line += " " + a;
      app_.shell_.record(line);
      // Counted before the scripted failure, so a start that fails still counts as one launch.
      ++launches;
      if (fail_launch) return fail("spawn failed");
      return 4242;
    };
    o.healthy = [this](int pid, int, const base::StopSignal&) {
      app_.shell_.record("health " + std::to_string(pid));
      // Read when the new process is judged, not when the options are built, so a test may change
      // the verdict between two checks.
      return health;
    };
    o.end = [this](int pid) { app_.shell_.record("end " + std::to_string(pid)); };
    return o;
  }

  // Drops the entries for window calls, so a test that has a window can compare the update steps
  // without depending on how often the window was looked at.
  std::vector<std::string> log_without_window_queries() {
    std::vector<std::string> out;
    for (const auto& entry : app_.shell_.log())
      if (!entry.starts_with("window.")) out.push_back(entry);
    return out;
  }

  // Uses the version compiled into the build. The release's current_version plays no part in this
  // text.
  std::string latest_text() { return "You have the latest version (" + std::string(config::kVersion) + ")."; }

  FakeApp app_;
  FakeUpdater updater_{app_};
  base::StopSignal stop_;
  InstallGate gate_;
  std::atomic<int> launches{0};
  bool fail_launch = false;
  RelaunchHealth health = RelaunchHealth::Healthy;
};

TEST_F(UpdateFlow, ManualCheckWithoutUpdateSaysSo) {
  check_for_updates(app_, true, updater_, options());
  const auto n = app_.shell_.notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].title, "Corvane Portal");
  EXPECT_EQ(n[0].body, latest_text());
  // The version in it is the build's, and a real one.
  EXPECT_THAT(n[0].body,
              ::testing::MatchesRegex(R"(You have the latest version \([0-9]+\.[0-9]+\.[0-9]+\)\.)"));
  EXPECT_TRUE(app_.events.empty());
  EXPECT_EQ(updater_.installs, 0);
  // The exit status is optional, and this asserts that it is absent. A quit with status 0 would
  // still hold a value and fail here.
  EXPECT_FALSE(app_.shell_.exit_status());
}

TEST_F(UpdateFlow, FailedCheckIsReportedOnlyWhenManual) {
  updater_.check_result = fail("Could not fetch a valid release JSON from the remote");
  // The automatic check goes first, so the empty list proves its silence and the single
  // notification afterwards can only come from the manual one.
  check_for_updates(app_, false, updater_, options());
  EXPECT_TRUE(app_.shell_.notifications().empty());
  check_for_updates(app_, true, updater_, options());
  const auto n = app_.shell_.notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].title, "Corvane Portal");
  EXPECT_EQ(n[0].body, "Could not check for updates right now.");
}

TEST_F(UpdateFlow, AutomaticCheckWithoutUpdateShowsNothing) {
  check_for_updates(app_, false, updater_, options());
  EXPECT_EQ(updater_.checks, 1);
  EXPECT_TRUE(app_.shell_.notifications().empty());
  // Compares the unfiltered log, so it also proves that the window is not consulted when there is
  // nothing to install.
  EXPECT_TRUE(app_.shell_.log() == std::vector<std::string>{"updater.check"});
}

TEST_F(UpdateFlow, ManualCheckInstallsAtOnceAndRelaunchesWithoutArguments) {
  auto window = app_.make_main_window();
  // The window is visible, which would defer an automatic check. A manual one goes ahead, and its
  // relaunch has no --hidden argument.
  window->visible = true;
  updater_.check_result = std::optional<Release>(release_0_1_2());
  app_.shell_.clear_log();
  check_for_updates(app_, true, updater_, options());
  // The order matters. The single-instance hold is released before the launch so that the new
  // process can take it, the update is finished after the health verdict, and the quit comes last
  // so that a failed start can still be undone.
  EXPECT_EQ(log_without_window_queries(),
            (std::vector<std::string>{"updater.check", "updater.install 0.1.2", "emit updated \"0.1.2\"",
                                      "release_single_instance", "launch /opt/Corvane Portal/corvane-portal",
                                      "health 4242", "update.finish", "finish_hand_off", "quit 0",
                                      "request_exit 0"}));
  EXPECT_TRUE(app_.shell_.notifications().empty());
  // Compares the optional with 0, so it demands both that an exit was requested and that its
  // status was 0.
  EXPECT_EQ(app_.shell_.exit_status(), 0);
}

TEST_F(UpdateFlow, APackageManagedCopyNamesTheSystemsUpdatesAndNeverInstalls) {
  auto window = app_.make_main_window();
  window->visible = false;
  auto release = release_0_1_2();
  release.package_managed = true;
  release.not_installable = "installed by the system's package manager";
  updater_.check_result = std::optional<Release>(release);
  // Even a version this copy rolled back once is offered: the package manager installs it.
  gate_.skipped.insert("0.1.2");
  check_for_updates(app_, false, updater_, options());
  EXPECT_TRUE(app_.shell_.notifications().empty()) << "an automatic check stays silent";
  check_for_updates(app_, true, updater_, options());
  const auto n = app_.shell_.notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].title, "Corvane Portal");
  EXPECT_EQ(n[0].body, "Corvane Portal 0.1.2 is available. Your system's software updates will install it.");
  // The window is hidden and the release is newer, so nothing else would hold back an automatic
  // installation. The package_managed mark alone keeps both kinds of check from installing.
  EXPECT_EQ(updater_.installs, 0);
  EXPECT_EQ(launches, 0);
  EXPECT_TRUE(app_.events.empty());
  EXPECT_FALSE(app_.shell_.exit_status());
  // With nothing newer, the usual answer.
  updater_.set_check_result(std::optional<Release>{});
  check_for_updates(app_, true, updater_, options());
  EXPECT_EQ(app_.shell_.notifications().back().body, latest_text());
}

TEST_F(UpdateFlow, FailedInstallationIsSilentInBothModes) {
  updater_.check_result = std::optional<Release>(release_0_1_2());
  updater_.install_result = fail("Download request failed with status: 404");
  ::testing::internal::CaptureStderr();
  check_for_updates(app_, true, updater_, options());
  check_for_updates(app_, false, updater_, options());
  // One line each on standard error, the only trace.
  const std::string line =
      "corvane-portal: the update to 0.1.2 was not installed: Download request failed with status: 404\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
  // A failed installation does not put the version on the skip list, unlike a relaunch that fails,
  // so the second check tries the same release again.
  EXPECT_EQ(updater_.installs, 2) << "nothing is remembered between checks";
  EXPECT_TRUE(app_.shell_.notifications().empty());
  EXPECT_TRUE(app_.events.empty());
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(app_.shell_.exit_status());
}

TEST_F(UpdateFlow, FailedLaunchKeepsTheApplicationRunning) {
  updater_.check_result = std::optional<Release>(release_0_1_2());
  fail_launch = true;
  check_for_updates(app_, true, updater_, options());
  // The event is emitted after the installation and before the launch, so it is seen once even
  // though the update is then rolled back.
  EXPECT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(launches, 1);
  EXPECT_FALSE(app_.shell_.exit_status());
  const auto log = log_without_window_queries();
  // Just the last three entries are compared; what comes before the failed launch is covered by
  // the test of a successful manual check.
  const std::vector<std::string> tail(log.end() - 3, log.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"update.roll_back", "retake_single_instance",
                                      "notify Corvane Portal | Could not check for updates right now."}))
      << "the version that runs is put back";
}

// Runs the failing relaunch in both modes and then checks what the gate remembers. The modes
// differ in the --hidden argument and in whether the user is told.
TEST_F(UpdateFlow, AnUnhealthyRelaunchIsRolledBackAndItsVersionSkipped) {
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "automatic");
    // New objects for each pass: the first pass leaves 0.1.2 skipped in its gate, which would stop
    // the second pass from installing at all.
    FakeApp app;
    FakeUpdater updater(app);
    InstallGate gate;
    auto o = options();
    o.gate = &gate;
    // The callbacks from options() write to the fixture's app, so all three are replaced to bring
    // the whole sequence into this pass's log.
    o.healthy = [&](int pid, int, const base::StopSignal&) {
      app.shell_.record("health " + std::to_string(pid));
      return RelaunchHealth::Failed;
    };
    o.end = [&](int pid) { app.shell_.record("end " + std::to_string(pid)); };
    o.launch = [&](const std::filesystem::path& program, const std::vector<std::string>& args,
                   int) -> Result<int> {
      app.shell_.record("launch " + program.string() + (args.empty() ? "" : " " + args[0]));
      return 4242;
    };
    updater.check_result = std::optional<Release>(release_0_1_2());
    check_for_updates(app, manual, updater, o);
    std::vector<std::string> expected{
        "updater.check",
        "updater.install 0.1.2",
        "emit updated \"0.1.2\"",
        "release_single_instance",
        std::string("launch /opt/Corvane Portal/corvane-portal") + (manual ? "" : " --hidden"),
        "health 4242",
        "end 4242",
        "update.roll_back",
        "retake_single_instance"};
    // An automatic check fails without a word. The user did not ask for it, so the log ends with
    // the instance being retaken.
    if (manual) expected.emplace_back("notify Corvane Portal | Could not check for updates right now.");
    EXPECT_EQ(app.shell_.log(), expected);
    EXPECT_FALSE(app.shell_.exit_status()) << "the old version keeps running";
    const auto n = app.shell_.notifications();
    if (manual) {
      ASSERT_EQ(n.size(), 1u);
      EXPECT_EQ(n[0].body, "Could not check for updates right now.");
    } else {
      EXPECT_TRUE(n.empty());
    }

    // The same version is skipped from now on; a newer one is installed.
    check_for_updates(app, true, updater, o);
    EXPECT_EQ(updater.installs, 1);
    // To the user a skipped version is no update: the manual check gives the usual answer instead
    // of naming the release or the earlier failure.
    EXPECT_EQ(app.shell_.notifications().back().body, latest_text());
    auto newer = release_0_1_2();
    newer.version = "0.1.3";
    updater.set_check_result(std::optional<Release>(newer));
    check_for_updates(app, manual, updater, o);
    // This count shows that 0.1.3 was attempted. The health callback still answers Failed, so that
    // installation is rolled back as well.
    EXPECT_EQ(updater.installs, 2);
  }
}

// A rolled-back version stays skipped after a restart (a fresh gate over the same data
// folder), in both modes, until a release at least as new has been installed.
TEST_F(UpdateFlow, ARolledBackVersionStaysSkippedAfterARestart) {
  test::TempFolder data;
  test::ScriptedFileSystem files;
  const system::SkippedReleaseFile file(data.path(), files);
  const auto skip_path = data / system::kSkippedReleaseFileName;
  // Ties a gate to the shared skip file the way a new process would. The gate and the file are
  // borrowed, so both must live until the check returns.
  const auto restarted = [&](InstallGate& gate) {
    gate.skip_file = &file;
    auto o = options();
    o.gate = &gate;
    return o;
  };

  health = RelaunchHealth::Failed;
  updater_.check_result = std::optional<Release>(release_0_1_2());
  {
    // The inner scope destroys the first gate, so the skip list in memory is gone and the file is
    // the one thing that can carry the skip into the later checks.
    InstallGate first_run;
    check_for_updates(app_, false, updater_, restarted(first_run));
  }
  ASSERT_EQ(updater_.installs, 1);
  EXPECT_EQ(test::read_text(skip_path), "0.1.2\n");

  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "automatic");
    InstallGate after_restart;
    // The app is shared across the passes, so its notifications add up. Counting before the check
    // shows what this one adds: none when automatic, one when manual.
    const auto notified = app_.shell_.notifications().size();
    check_for_updates(app_, manual, updater_, restarted(after_restart));
    EXPECT_EQ(updater_.installs, 1) << "not downloaded again";
    const auto n = app_.shell_.notifications();
    ASSERT_EQ(n.size(), notified + (manual ? 1 : 0));
    if (manual) {
      EXPECT_EQ(n.back().body, latest_text());
    }
  }

  // A newer release is installed; once it has proved healthy the skip is forgotten.
  health = RelaunchHealth::Healthy;
  // 0.1.3 differs from the recorded 0.1.2, so the file does not hold it back. After the healthy
  // relaunch the file itself is removed, not merely emptied.
  auto newer = release_0_1_2();
  newer.version = "0.1.3";
  updater_.set_check_result(std::optional<Release>(newer));
  {
    InstallGate after_restart;
    check_for_updates(app_, false, updater_, restarted(after_restart));
  }
  EXPECT_EQ(updater_.installs, 2);
  EXPECT_FALSE(std::filesystem::exists(skip_path));
}

TEST_F(UpdateFlow, ASkipFileThatCannotBeReadSkipsNothing) {
  // Each case puts one text in the skip file and offers 0.1.2. A skip needs a readable file that
  // holds exactly that version, with or without the final line feed. Anything else counts as no
  // skip, so a damaged file cannot block updates.
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    bool read_fails;
    bool skips;
  };
  // The padded text is 5 + 300 + 1 = 306 bytes long. The binary one is given its length of 7
  // because a string built from the literal alone would end at the zero byte and become the plain
  // version, which is skipped.
  const Case cases[] = {
      {"the version", "0.1.2\n", false, true},
      {"without a line feed", "0.1.2", false, true},
      {"another version", "0.1.1\n", false, false},
      {"no file", "", false, false},
      {"unreadable", "0.1.2\n", true, false},
      {"not a version", "zero.one.two\n", false, false},
      {"two versions", "0.1.2 0.1.3\n", false, false},
      {"a prefix of it", "0.1\n", false, false},
      {"not valid as a version", "0.01.2\n", false, false},
      {"too long", "0.1.2" + std::string(300, ' ') + "\n", false, false},
      {"binary", std::string("0.1.2\0\n", 7), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder data;
    test::ScriptedFileSystem files;
    const auto skip_path = data / system::kSkippedReleaseFileName;
    // The file is written with real calls. The scripted file system then fails the reading alone,
    // so the unreadable case has good content on disk and still skips nothing.
    if (!c.text.empty()) test::write_text(skip_path, c.text);
    if (c.read_fails) files.fail(test::ScriptedFileSystem::Op::Read);
    const system::SkippedReleaseFile file(data.path(), files);
    FakeApp app;
    FakeUpdater updater(app);
    updater.check_result = std::optional<Release>(release_0_1_2());
    InstallGate gate;
    gate.skip_file = &file;
    auto o = options();
    o.gate = &gate;
    check_for_updates(app, false, updater, o);
    // The app has no window, so the automatic check does not defer and the count is final when it
    // returns: 0 for a skip, 1 otherwise.
    EXPECT_EQ(updater.installs, c.skips ? 0 : 1);
  }
}

TEST_F(UpdateFlow, TheSkipFileIsForgottenOnlyForAReleaseAtLeastAsNew) {
  struct Case {
    std::string recorded;
    std::string installed;
    bool kept;
  };
  // Versions are ordered by semantic versioning. Build metadata does not count, so 0.1.3+build.2
  // ranks equal to 0.1.3 and clears the file. A pre-release ranks below its release, so 0.1.3-rc.1
  // is older than 0.1.3 and leaves it.
  const Case cases[] = {
      {"0.1.3", "0.1.4", false},
      {"0.1.3", "0.1.3+build.2", false},  // same precedence: passed
      {"0.1.3", "0.1.2", true},           // an older release does not clear a newer bad one
      {"0.1.3", "0.1.3-rc.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded + " then " + c.installed);
    test::TempFolder data;
    test::ScriptedFileSystem files;
    const auto skip_path = data / system::kSkippedReleaseFileName;
    test::write_text(skip_path, c.recorded + "\n");
    const system::SkippedReleaseFile file(data.path(), files);
    FakeApp app;
    FakeUpdater updater(app);
    auto release = release_0_1_2();
    release.version = c.installed;
    updater.check_result = std::optional<Release>(release);
    InstallGate gate;
    gate.skip_file = &file;
    auto o = options();
    o.gate = &gate;
    check_for_updates(app, true, updater, o);
    // Required in all four cases: a record of 0.1.3 blocks neither older versions nor the same
    // version with build metadata. Order decides when the record is cleared, not what it blocks.
    ASSERT_EQ(updater.installs, 1);
    // Shows that the relaunch was accepted, which is when the skip file is reconsidered. Without
    // it, a kept file might just mean that the flow had stopped early.
    ASSERT_TRUE(app.shell_.exit_status());
    EXPECT_EQ(std::filesystem::exists(skip_path), c.kept);
  }
}

// The new process handed its launch to another running instance, which only happens when this
// one did not hold the single-instance socket: it is rolled back, but the release is not
// skipped, in memory or in the file, and the next check installs it again.
TEST_F(UpdateFlow, ARelaunchHandedToAnotherInstanceIsRolledBackWithoutASkip) {
  test::TempFolder data;
  test::ScriptedFileSystem files;
  const system::SkippedReleaseFile file(data.path(), files);
  gate_.skip_file = &file;
  // The start is undone exactly as after a failure, down to ending the process and retaking the
  // instance. The difference is in what is remembered, which the rest of the test checks.
  health = RelaunchHealth::HandedOver;
  updater_.check_result = std::optional<Release>(release_0_1_2());
  check_for_updates(app_, true, updater_, options());
  EXPECT_EQ(log_without_window_queries(),
            (std::vector<std::string>{"updater.check", "updater.install 0.1.2", "emit updated \"0.1.2\"",
                                      "release_single_instance", "launch /opt/Corvane Portal/corvane-portal",
                                      "health 4242", "end 4242", "update.roll_back", "retake_single_instance",
                                      "notify Corvane Portal | Could not check for updates right now."}));
  EXPECT_FALSE(app_.shell_.exit_status());
  EXPECT_FALSE(std::filesystem::exists(data / system::kSkippedReleaseFileName));

  // Control: the same release, this time failing on its own, is skipped.
  health = RelaunchHealth::Failed;
  check_for_updates(app_, false, updater_, options());
  EXPECT_EQ(updater_.installs, 2) << "installed again";
  EXPECT_EQ(test::read_text(data / system::kSkippedReleaseFileName), "0.1.2\n");
  // The third check finds the version skipped, so the count stays at 2: one for the handed-over
  // start and one for the start that failed.
  check_for_updates(app_, true, updater_, options());
  EXPECT_EQ(updater_.installs, 2);
}

TEST_F(UpdateFlow, ASkipFileThatCannotBeWrittenStillSkipsForThisProcess) {
  test::TempFolder data;
  test::ScriptedFileSystem files;
  // Every write of the skip file fails, so the record in the gate's memory is all that is left.
  // Both checks below use the fixture's gate, so the second still sees the skip.
  files.fail(test::ScriptedFileSystem::Op::Write);
  const system::SkippedReleaseFile file(data.path(), files);
  gate_.skip_file = &file;
  health = RelaunchHealth::Failed;
  updater_.check_result = std::optional<Release>(release_0_1_2());
  check_for_updates(app_, false, updater_, options());
  check_for_updates(app_, true, updater_, options());
  EXPECT_EQ(updater_.installs, 1);
  EXPECT_EQ(app_.shell_.notifications().back().body, latest_text());
  EXPECT_FALSE(std::filesystem::exists(data / system::kSkippedReleaseFileName));
}

TEST_F(UpdateFlow, OneCheckAtATime) {
  // A manual check during a running check gets that check's outcome, once per request; an
  // automatic one starts nothing.
  updater_.hold = true;
  // This check takes the gate and stays inside the updater until release_hold(). The loop after it
  // waits for the count, so the requests that follow are sure to meet a running check.
  std::thread first([&] { check_for_updates(app_, false, updater_, options()); });
  while (updater_.checks == 0) std::this_thread::yield();
  // These three calls run on the test's own thread while the check is held, so they must return
  // without waiting for it; otherwise release_hold() would not be reached.
  check_for_updates(app_, true, updater_, options());
  check_for_updates(app_, true, updater_, options());
  check_for_updates(app_, false, updater_, options());
  // Each request from the tray is told at once, while the check is still under way.
  const std::string running = "Already checking for updates. You will be told what it finds.";
  // Copied before the hold ends, so it contains just what was said during the check. The
  // assertions come after the join, because a fatal one returns at once and destroying a thread
  // that is still joinable terminates the process.
  const auto meanwhile = app_.shell_.notifications();
  updater_.release_hold();
  first.join();
  ASSERT_EQ(meanwhile.size(), 2u);
  EXPECT_EQ(meanwhile[0].title, "Corvane Portal");
  EXPECT_EQ(meanwhile[0].body, running);
  EXPECT_EQ(meanwhile[1].body, running);
  EXPECT_EQ(updater_.checks, 1);
  const auto n = app_.shell_.notifications();
  // Two immediate answers and two outcomes, one of each for each manual request. The automatic
  // check that ran and the one that was turned away add nothing.
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[2].body, latest_text());
  EXPECT_EQ(n[3].body, latest_text());

  // Once it has ended, the next check runs on its own.
  check_for_updates(app_, true, updater_, options());
  EXPECT_EQ(updater_.checks, 2);
  EXPECT_EQ(app_.shell_.notifications().size(), 5u);
}

TEST_F(UpdateFlow, AManualCheckTakesOverADeferredReleaseAndInstallsAtOnce) {
  app_.make_main_window()->visible = true;
  updater_.check_result = std::optional<Release>(release_0_1_2());
  // With the window visible, this automatic check finds the release and then sleeps on the manual
  // clock, still holding what it found.
  std::thread deferring([&] { check_for_updates(app_, false, updater_, options()); });
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.installs, 0);
  check_for_updates(app_, true, updater_, options());
  EXPECT_EQ(updater_.checks, 1) << "the release found is installed, not looked for again";
  EXPECT_EQ(updater_.installs, 1);
  EXPECT_EQ(launches, 1);
  const auto log = log_without_window_queries();
  // The search matches a whole entry. A hidden relaunch would be logged with --hidden at the end
  // and would not be found.
  EXPECT_NE(std::find(log.begin(), log.end(), "launch /opt/Corvane Portal/corvane-portal"), log.end())
      << "relaunched as after a manual check, with its window";
  // Carries the deferring thread past its next look at the window, so that it can notice the
  // release has been taken and return for the join.
  app_.clock_.advance(600s);
  deferring.join();
  EXPECT_EQ(updater_.installs, 1) << "the deferred check ends quietly";
}

TEST_F(UpdateFlow, UnknownExecutableEndsAfterTheEvent) {
  auto release = release_0_1_2();
  release.executable.clear();
  updater_.check_result = std::optional<Release>(release);
  check_for_updates(app_, true, updater_, options());
  // The installation and its event do not depend on the executable. With an empty path the flow
  // stops there: no launch, no quit.
  EXPECT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(app_.shell_.exit_status());
}

TEST_F(UpdateFlow, OnlyOneInstallationPerProcess) {
  updater_.check_result = std::optional<Release>(release_0_1_2());
  fail_launch = true;  // rolled back: the version is skipped from now on
  check_for_updates(app_, true, updater_, options());
  // A process that could not be started is treated like one that failed its health check: the gate
  // remembers the version, and this second check does not install it.
  check_for_updates(app_, true, updater_, options());
  EXPECT_EQ(updater_.installs, 1);
  EXPECT_EQ(launches, 1);
}

TEST_F(UpdateFlow, AutomaticCheckDefersWhileTheWindowIsVisible) {
  auto window = app_.make_main_window();
  window->visible = true;
  updater_.check_result = std::optional<Release>(release_0_1_2());
  std::thread check([&] { check_for_updates(app_, false, updater_, options()); });

  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.installs, 0);
  // Looks at the window are 600 s apart, so 599 s and then 1 s land exactly on the first one.
  // Waiting for the sleeper after each step makes sure the check has looked and gone back to sleep
  // before the counts are read.
  app_.clock_.advance(599s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  app_.clock_.advance(1s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.installs, 0) << "still visible after 600 s";

  // The window is now hidden but cannot be read. Were the failure taken as hidden, the update
  // would install here.
  window->failing.insert("snapshot");  // a failed read counts as visible
  window->visible = false;
  app_.clock_.advance(600s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.installs, 0);

  window->failing.clear();
  app_.clock_.advance(600s);
  check.join();
  EXPECT_EQ(updater_.installs, 1);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0], (std::pair<std::string, std::string>{"updated", "\"0.1.2\""}));
  const auto log = log_without_window_queries();
  // The last eight entries run from the event to the exit request. The relaunch carries --hidden
  // because nobody asked for this update.
  const std::vector<std::string> tail(log.end() - 8, log.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"emit updated \"0.1.2\"", "release_single_instance",
                                      "launch /opt/Corvane Portal/corvane-portal --hidden", "health 4242",
                                      "update.finish", "finish_hand_off", "quit 0", "request_exit 0"}));
}

TEST_F(UpdateFlow, AutomaticCheckInstallsAtOnceWhenTheWindowIsHiddenOrMissing) {
  updater_.check_result = std::optional<Release>(release_0_1_2());
  // Runs on the test's own thread. A deferral would sleep on a clock that nothing moves, so the
  // call returning at all shows that it did not wait.
  check_for_updates(app_, false, updater_, options());  // no window at all
  EXPECT_EQ(updater_.installs, 1);

  FakeApp app;
  FakeUpdater updater(app);
  InstallGate gate;
  updater.check_result = std::optional<Release>(release_0_1_2());
  app.make_main_window()->visible = false;
  auto o = options();
  o.gate = &gate;
  check_for_updates(app, false, updater, o);
  EXPECT_EQ(updater.installs, 1);
  EXPECT_EQ(app.clock_.sleepers(), 0);
}

TEST_F(UpdateFlow, StopEndsADeferral) {
  app_.make_main_window()->visible = true;
  updater_.check_result = std::optional<Release>(release_0_1_2());
  std::thread check([&] { check_for_updates(app_, false, updater_, options()); });
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  // The clock is not advanced, so the stop signal itself has to wake the sleeping check. It then
  // returns without installing.
  stop_.request_stop();
  check.join();
  EXPECT_EQ(updater_.installs, 0);
}

TEST_F(UpdateFlow, ScheduleChecksAfter30SecondsThenSixHoursAfterEachEnd) {
  UpdateSchedule schedule(app_, updater_, stop_, options());
  schedule.start();
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  app_.clock_.advance(29s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.checks, 0);
  app_.clock_.advance(1s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.checks, 1);
  // Leftovers of an interrupted installation go first, once the relaunch that may have
  // started this process has long proved itself.
  EXPECT_EQ(app_.shell_.log(), (std::vector<std::string>{"updater.sweep", "updater.check"}));
  // Six hours are 21600 s, measured from the end of the previous check. One second short of that
  // nothing runs, and the next second brings the second check.
  app_.clock_.advance(21599s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.checks, 1);
  app_.clock_.advance(1s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.checks, 2);
  // A long pause is no reason to catch up: one check per wake.
  app_.clock_.advance(10 * 21600s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.checks, 3);
  EXPECT_TRUE(app_.shell_.notifications().empty());
  schedule.join();
}

// The sweep of leftovers never runs beside a check: one from the tray that is under way when
// the schedule's first check is due keeps the gate, and the next check to take it sweeps first.
TEST_F(UpdateFlow, LeftoversAreSweptOnlyByTheCheckThatHoldsTheGate) {
  updater_.hold = true;
  std::thread manual([&] { check_for_updates(app_, true, updater_, options()); });
  // A deadline in real time, because the check starts on a real thread and the manual clock does
  // not move by itself.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (updater_.checks == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(updater_.checks, 1) << "the tray's check did not start";

  UpdateSchedule schedule(app_, updater_, stop_, options());
  schedule.start();
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  app_.clock_.advance(30s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));  // its first check found the gate taken
  EXPECT_EQ(app_.shell_.log(), std::vector<std::string>{"updater.check"}) << "nothing swept beside it";

  updater_.release_hold();
  manual.join();
  // The sweep that the schedule could not do is still pending in the gate, so this ordinary check
  // does it before asking the updater.
  check_for_updates(app_, false, updater_, options());
  EXPECT_EQ(app_.shell_.log(),
            (std::vector<std::string>{"updater.check", "notify Corvane Portal | " + latest_text(),
                                      "updater.sweep", "updater.check"}));
  // Once.
  check_for_updates(app_, true, updater_, options());
  // The last check adds two entries, its own and its notification, to the four above. A second
  // sweep would make seven.
  EXPECT_EQ(app_.shell_.log().size(), 6u);
  schedule.join();
}

TEST_F(UpdateFlow, ADeferredCheckHoldsTheSchedule) {
  auto window = app_.make_main_window();
  window->visible = true;
  updater_.check_result = std::optional<Release>(release_0_1_2());
  UpdateSchedule schedule(app_, updater_, stop_, options());
  schedule.start();
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  app_.clock_.advance(30s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.checks, 1);
  // Forty steps of 600 s are 24000 s, past the 21600 s of a schedule interval. The count of checks
  // stays at 1 because the schedule runs its check itself and does not start the next wait until
  // that one ends.
  for (int i = 0; i < 40; ++i) {  // more than six hours of deferral
    app_.clock_.advance(600s);
    ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  }
  EXPECT_EQ(updater_.checks, 1);
  EXPECT_EQ(updater_.installs, 0);
  schedule.join();
  EXPECT_EQ(updater_.installs, 0) << "stopping does not install";
}

// A phased release: ten days from 1 December 2026, so a fifth of installs on day 2.
Rollout ten_day_rollout(bool halted = false) {
  // Tests take their wall clock from this start time, so the shares depend on the time since the
  // start and not on the date itself.
  const auto start = parse_rfc3339("2026-12-01T00:00:00Z");
  return Rollout{start.value_or(WallTime{}), 10, halted};
}

TEST_F(UpdateFlow, APhasedReleaseReachesOnlyTheAutomaticChecksWithinItsShare) {
  // 29 hours after the start is the second of ten days, so the share is 2/10 = 0.2. A draw must
  // lie below the share: 0.05 is offered the release and 0.2 is not.
  const auto day_2 = ten_day_rollout().start + 24h + 5h;
  const struct {
    const char* name;
    bool manual;
    double draw;
    bool halted;
    bool skipped;
    bool installs;
  } cases[] = {
      {"automatic, a draw inside the share", false, 0.05, false, false, true},
      {"automatic, a draw at the share", false, 0.2, false, false, false},
      {"automatic, a draw outside the share", false, 0.7, false, false, false},
      {"automatic, halted", false, 0.0, true, false, false},
      {"manual, a draw outside the share", true, 0.7, false, false, true},
      {"manual, halted", true, 0.99, true, false, true},
      {"manual, a version rolled back before", true, 0.0, false, true, false},
  };
  for (const auto& c : cases) {
    FakeApp app;
    FakeUpdater updater(app);
    auto release = release_0_1_2();
    release.rollout = ten_day_rollout(c.halted);
    updater.check_result = std::optional<Release>(release);
    InstallGate gate;
    gate.draw = c.draw;
    // A manual check ignores both the share and a halt, but not a version this copy has rolled
    // back. The last case shows that with a draw of 0.0, which the share would cover.
    if (c.skipped) gate.skipped.insert("0.1.2");
    base::StopSignal stop;
    CheckOptions o(gate, stop);
    o.launch = [](const std::filesystem::path&, const std::vector<std::string>&, int) -> Result<int> {
      return 4242;
    };
    o.healthy = [](int, int, const base::StopSignal&) { return RelaunchHealth::Healthy; };
    o.end = [](int) {};
    // Held at one moment, so all cases are judged against the same share whatever the real date
    // is.
    o.wall_now = [&] { return day_2; };
    check_for_updates(app, c.manual, updater, o);
    EXPECT_EQ(updater.installs, c.installs ? 1 : 0) << c.name;
    // Not offered is no update: an automatic check says nothing, a manual one the usual text.
    const auto n = app.shell_.notifications();
    if (c.manual && !c.installs) {
      ASSERT_EQ(n.size(), 1u) << c.name;
      EXPECT_EQ(n[0].body, latest_text()) << c.name;
    } else {
      // Silence covers two outcomes: an automatic check that offers nothing, and an installation
      // in either mode, where the relaunch takes the place of a message.
      EXPECT_TRUE(n.empty()) << c.name;
    }
  }
}

TEST_F(UpdateFlow, TheScheduleStartsOfferingAPhasedReleaseOnTheDayItsShareReachesTheDraw) {
  // Four days: a quarter, a half, three quarters, then all. This install's draw, 0.6, kept in
  // the data folder, is covered from day 3 (48 hours after the start) on.
  test::TempFolder data;
  test::ScriptedFileSystem files;
  test::write_text(data / std::string(kRolloutDrawFileName), "0.6\n");
  const RolloutDrawFile draw_file(data.path(), files);
  // The gate is given the file and no draw of its own, so the 0.6 has to be read from disk.
  gate_.draw_file = &draw_file;
  auto release = release_0_1_2();
  release.rollout = Rollout{ten_day_rollout().start, 4, false};
  updater_.check_result = std::optional<Release>(release);
  auto o = options();
  const auto started = app_.clock_.now();
  // The release was published just as this app started.
  o.wall_now = [&, started] {
    return release.rollout->start +
           std::chrono::duration_cast<std::chrono::seconds>(app_.clock_.now() - started);
  };
  UpdateSchedule schedule(app_, updater_, stop_, o);
  schedule.start();
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  app_.clock_.advance(30s);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  // Checks 30 s after the start, then every six hours: the last one before 48 h is at 42 h 30 s.
  for (int i = 0; i < 7; ++i) {
    app_.clock_.advance(21600s);
    ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  }
  // One check at 30 s and seven more at six-hour steps make 8, the last at 30 + 7 × 21600 = 151230
  // s. That is still day 2, where the share of 0.5 is below the draw of 0.6.
  EXPECT_EQ(updater_.checks, 8);
  EXPECT_EQ(updater_.installs, 0) << "not offered on days 1 and 2";
  app_.clock_.advance(21600s);  // 48 h 30 s: day 3
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  EXPECT_EQ(updater_.checks, 9);
  // On day 3 the share is 0.75, which covers 0.6. There is no window, so the installation follows
  // within the same check.
  EXPECT_EQ(updater_.installs, 1);
  EXPECT_TRUE(app_.shell_.notifications().empty());
  schedule.join();
  EXPECT_EQ(test::read_text(data / std::string(kRolloutDrawFileName)), "0.6\n")
      << "the kept draw is not redrawn";
}

TEST_F(UpdateFlow, AManualRequestJoiningAnAutomaticCheckIsNotPhased) {
  // The automatic check finds a release this install's draw does not cover; a click on "Check
  // for updates" while it runs joins it, and the newest release is installed all the same.
  auto release = release_0_1_2();
  release.rollout = ten_day_rollout();
  updater_.check_result = std::optional<Release>(release);
  // The wall clock stands at the very start, day 1 of ten, so the share is 0.1 and the automatic
  // check alone would not offer the release.
  gate_.draw = 0.9;
  auto o = options();
  o.wall_now = [&] { return release.rollout->start; };
  updater_.hold = true;
  std::thread automatic([&] { check_for_updates(app_, false, updater_, o); });
  while (updater_.checks == 0) std::this_thread::yield();
  // Joins while the updater is held, so the request is on record before the result is known and
  // the running check can decide as a manual one. No second check is made.
  check_for_updates(app_, true, updater_, o);
  updater_.release_hold();
  automatic.join();
  EXPECT_EQ(updater_.checks, 1);
  EXPECT_EQ(updater_.installs, 1);
  const auto log = log_without_window_queries();
  EXPECT_NE(std::find(log.begin(), log.end(), "launch /opt/Corvane Portal/corvane-portal"), log.end())
      << "relaunched as after a manual check";
}

TEST_F(UpdateFlow, ManualCheckRunsInTheBackgroundAndStopsAtExit) {
  std::atomic<int> made{0};
  // The factory counts its calls, which shows how many jobs were really started. The second call
  // to start_schedule() asks for no updater, hence three and not four.
  UpdateTasks tasks(
      [&](const base::StopSignal&) -> std::unique_ptr<Updater> {
        ++made;
        return std::make_unique<FakeUpdater>(app_);
      },
      [](const std::filesystem::path&, const std::vector<std::string>&, int) -> Result<int> { return 1; });
  tasks.start_manual_check(app_);
  tasks.start_manual_check(app_);
  tasks.start_schedule(app_);
  tasks.start_schedule(app_);
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  // The notifications are read below with no further waiting, so both manual checks must have told
  // their outcome by the time stop() returns.
  tasks.stop();
  EXPECT_EQ(made, 3) << "one updater per manual check and one for the schedule";
  // Each manual check has its outcome told; if the second started while the first ran, it
  // was also told that a check was already running.
  std::vector<std::string> bodies;
  for (const auto& n : app_.shell_.notifications()) bodies.push_back(n.body);
  const auto latest = std::count(bodies.begin(), bodies.end(), latest_text());
  const auto running =
      std::count(bodies.begin(), bodies.end(), std::string(config::texts::kUpdateCheckRunning));
  EXPECT_EQ(latest, 2) << ::testing::PrintToString(bodies);
  EXPECT_LE(running, 1);
  // The two known texts add up to the whole list, so no other notification was shown. The cast
  // matches the signed type that std::count returns.
  EXPECT_EQ(static_cast<std::ptrdiff_t>(bodies.size()), latest + running);
  tasks.start_manual_check(app_);  // after stop: nothing starts
  tasks.stop();
  EXPECT_EQ(made, 3);
}

}  // namespace
}  // namespace corvane::updates
