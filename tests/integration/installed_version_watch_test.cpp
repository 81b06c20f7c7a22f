// A package-managed copy following the files its package manager puts in place, over the fake
// shell and a manual clock: the restart waits for the hidden window, starts the bundle's
// executable hidden and quits; a start that fails keeps this copy and tries again later; a
// removed package makes it quit.
#include "updates/installed_version_watch.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "support/temp_folder.h"

namespace corvane::updates {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class InstalledVersionWatchFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = folder_ / "usr" / "lib" / "corvane-portal";
    install("0.1.1");
    window_ = app_.make_main_window();
    window_->visible = true;
    app_.shell_.clear_log();
  }

  // As dpkg does: each file written beside its place, then renamed over it.
  void install(const std::string& version) {
    fs::create_directories(bundle_);
    test::write_text(bundle_ / "corvane-portal.new", "executable " + version);
    fs::permissions(bundle_ / "corvane-portal.new", static_cast<fs::perms>(0755));
    fs::rename(bundle_ / "corvane-portal.new", bundle_ / "corvane-portal");
    test::write_text(bundle_ / "corvane-portal.bundle.new",
                     "app=com.marrowbycorvane.portal\nversion=" + version +
                         "\nexecutable=corvane-portal\nfile=corvane-portal\nkind=deb\n");
    fs::rename(bundle_ / "corvane-portal.bundle.new", bundle_ / "corvane-portal.bundle");
  }

  InstalledVersionWatchOptions options() {
    InstalledVersionWatchOptions o;
    o.bundle = bundle_;
    o.running_version = "0.1.1";
    o.app_id = "com.marrowbycorvane.portal";
    o.probe = [](const fs::path& executable) -> Result<std::string> {
      const auto text = test::read_text(executable);
      return "Corvane Portal " + text.substr(text.find(' ') + 1) + "\n";
    };
    o.launch = [this](const fs::path& program, const std::vector<std::string>& args,
                      int report_fd) -> Result<int> {
      EXPECT_GE(report_fd, 0);
      std::string line = "launch " + program.lexically_relative(folder_.path()).string();
      for (const auto& a : args) line += " " + a;
      app_.shell_.record(line);
      return 4242;
    };
    o.healthy = [this](int, int, const base::StopSignal&) { return health_.load(); };
    o.end = [this](int pid) { app_.shell_.record("end " + std::to_string(pid)); };
    return o;
  }

  // One poll: time moves on by `d` and the watch has looked and sleeps again.
  void poll(base::Duration d = kInstalledVersionPoll) {
    app_.clock_.advance(d);
    ASSERT_TRUE(app_.clock_.wait_for_sleepers(1)) << "the watch sleeps again";
  }

  // The watch asked the application to quit (in real time: it runs on its own thread).
  bool exited() {
    for (int i = 0; i < 500 && !app_.shell_.exit_status(); ++i) std::this_thread::sleep_for(10ms);
    return app_.shell_.exit_status().has_value();
  }

  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& entry : app_.shell_.log())
      if (!entry.starts_with("window.")) out.push_back(entry);
    return out;
  }

  test::TempFolder folder_;
  fs::path bundle_;
  test::FakeApp app_;
  std::shared_ptr<test::FakeWindow> window_;
  std::atomic<RelaunchHealth> health_{RelaunchHealth::Healthy};
};

TEST_F(InstalledVersionWatchFlow, RestartsIntoTheNewVersionOnceTheWindowIsHidden) {
  InstalledVersionWatch watch(app_, options());
  watch.start();
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  install("0.1.2");
  poll();
  poll();
  EXPECT_TRUE(log().empty()) << "nothing while the member has the window in front";
  window_->visible = false;
  app_.clock_.advance(kInstalledVersionPoll);
  ASSERT_TRUE(exited());
  watch.stop();
  EXPECT_EQ(log(), (std::vector<std::string>{"release_single_instance",
                                             "launch usr/lib/corvane-portal/corvane-portal --hidden",
                                             "finish_hand_off", "quit 0", "request_exit 0"}));
}

TEST_F(InstalledVersionWatchFlow, AStartThatFailsKeepsThisCopyAndIsTriedAgainLater) {
  window_->visible = false;
  health_ = RelaunchHealth::Failed;
  InstalledVersionWatch watch(app_, options());
  install("0.1.2");
  watch.start();
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  const std::vector<std::string> once{"release_single_instance",
                                      "launch usr/lib/corvane-portal/corvane-portal --hidden", "end 4242",
                                      "retake_single_instance"};
  EXPECT_EQ(log(), once);
  poll();
  EXPECT_EQ(log(), once) << "not at every poll";
  health_ = RelaunchHealth::Healthy;
  app_.clock_.advance(kRestartRetryPause);
  ASSERT_TRUE(exited());
  watch.stop();
  EXPECT_EQ(log().size(), once.size() + 5) << ::testing::PrintToString(log());
  EXPECT_EQ(log().back(), "request_exit 0");
}

TEST_F(InstalledVersionWatchFlow, ANewExecutableThatDoesNotAnswerIsAskedLessOftenAndNeverStarted) {
  window_->visible = false;
  std::atomic<int> probes{0};
  auto o = options();
  o.probe = [&probes](const fs::path&) -> Result<std::string> {
    ++probes;
    return fail("`--version` did not answer");
  };
  InstalledVersionWatch watch(app_, o);
  install("0.1.2");
  watch.start();
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  for (int i = 0; i < kUnsettledLooksAtFullPace - 1; ++i) poll();
  EXPECT_EQ(probes, kUnsettledLooksAtFullPace) << "every poll while the package manager may be at work";
  poll();
  EXPECT_EQ(probes, kUnsettledLooksAtFullPace) << "then only after the long pause";
  poll(kRestartRetryPause - kInstalledVersionPoll);
  EXPECT_EQ(probes, kUnsettledLooksAtFullPace + 1);
  watch.stop();
  EXPECT_TRUE(log().empty()) << ::testing::PrintToString(log());
}

TEST_F(InstalledVersionWatchFlow, ARemovedPackageQuitsOnceHiddenAndUnsettledFilesWait) {
  InstalledVersionWatch watch(app_, options());
  watch.start();
  ASSERT_TRUE(app_.clock_.wait_for_sleepers(1));
  window_->visible = false;
  // dpkg half way: the new marker, the old executable still in place, a new file beside it.
  test::write_text(bundle_ / "corvane-portal.dpkg-new", "executable 0.1.2");
  test::write_text(bundle_ / "corvane-portal.bundle",
                   "app=com.marrowbycorvane.portal\nversion=0.1.2\nexecutable=corvane-portal\n"
                   "file=corvane-portal\nkind=deb\n");
  poll();
  EXPECT_TRUE(log().empty());
  // Removed: the marker and the executable are gone.
  fs::remove_all(bundle_);
  app_.clock_.advance(kInstalledVersionPoll);
  ASSERT_TRUE(exited());
  watch.stop();
  EXPECT_EQ(log(), (std::vector<std::string>{"quit 0", "request_exit 0"}));
}

}  // namespace
}  // namespace corvane::updates
