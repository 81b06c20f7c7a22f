// The first-run default and the tray toggle, over real files with injected failures.
#include "system/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/configuration.h"
#include "support/scripted_file_system.h"
#include "support/temp_folder.h"
#include "system/launch_agent.h"

namespace corvane::system {
namespace {

namespace fs = std::filesystem;
using Op = test::ScriptedFileSystem::Op;
using test::read_text;
using test::write_text;

// Runs the service over real files in a temporary home that has a Library folder but neither a
// LaunchAgents nor a data folder. Failures are injected through files_, while the tests look at
// the disk directly.
class StartAtLogin : public ::testing::Test {
 protected:
  StartAtLogin() {
    fs::create_directories(home_ / "Library");
    write_text(exe_, "#!/bin/sh\n");
  }

  // Takes a Result so that a test can choose the executable. Each call builds a new service over
  // the same files, which is how the tests play a later start of the program.
  AutostartService service(Result<fs::path> exe) {
    return AutostartService(AutostartKind::LaunchAgent, env_, std::move(exe), files_);
  }
  AutostartService service() { return service(exe_); }

  // The members below are initialised in this order and build on one another: the home comes from
  // the temporary folder, the data folder from the environment, the marker from the data folder.
  test::TempFolder temp_;
  fs::path home_ = temp_ / "home";
  Environment env_{home_.string(), "", ""};
  fs::path exe_ = temp_ / "Corvane Portal.app" / "Contents" / "MacOS" / "corvane-portal";
  fs::path plist_ = home_ / "Library" / "LaunchAgents" / "Corvane Portal.plist";
  fs::path data_ = macos_data_folder(env_).value();
  // Its presence means the first-run default has already been applied.
  fs::path marker_ = data_ / "autostart-set";
  test::ScriptedFileSystem files_;
};

// The marker holds the version and nothing else; the size check rules out a trailing line break.
TEST_F(StartAtLogin, FirstRunSwitchesOnAndLeavesTheMarker) {
  auto login = service();
  apply_first_run_default(login, data_);
  EXPECT_EQ(read_text(plist_), launch_agent_plist("Corvane Portal", exe_.string()));
  EXPECT_EQ(read_text(marker_), config::kVersion);
  EXPECT_EQ(fs::file_size(marker_), config::kVersion.size());
  EXPECT_EQ(login.is_enabled(), true) << "the tray item starts checked";
}

TEST_F(StartAtLogin, LaterRunsKeepTheUsersChoice) {
  auto login = service();
  apply_first_run_default(login, data_);
  EXPECT_FALSE(toggle_autostart(login));  // the user switches it off

  // Taken after the toggle, so the comparison covers only the second start. The launch agent file
  // is gone by then, yet it isn't written again: the marker decides, not the current state.
  const int writes = files_.calls(Op::Write);
  auto next_start = service();
  apply_first_run_default(next_start, data_);
  EXPECT_EQ(files_.calls(Op::Write), writes) << "nothing is written";
  EXPECT_EQ(next_start.is_enabled(), false);

  fs::remove(marker_);  // deleting the marker makes the next start switch it on again
  apply_first_run_default(next_start, data_);
  EXPECT_EQ(next_start.is_enabled(), true);
}

// The executable doesn't exist, so enabling fails. The marker is written only after a successful
// enable; written earlier, it would stop the next start from trying again.
TEST_F(StartAtLogin, FailedEnableWritesNoMarkerSoTheNextStartTriesAgain) {
  auto broken = service(temp_ / "nowhere" / "corvane-portal");
  apply_first_run_default(broken, data_);
  EXPECT_FALSE(fs::exists(plist_));
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_TRUE(fs::is_directory(data_)) << "the data folder is created with its parents";

  auto fixed = service();
  apply_first_run_default(fixed, data_);
  EXPECT_TRUE(fs::exists(plist_));
  EXPECT_TRUE(fs::exists(marker_));
}

// Two ways of not knowing whether this is the first run: no data folder path at all, and a marker
// query that fails. Neither counts as a first run, and the missing data folder shows that the
// query comes before anything is created.
TEST_F(StartAtLogin, UnknownFirstRunStateOrNoDataFolderChangesNothing) {
  auto login = service();
  apply_first_run_default(login, fail("Failed to find home directory"));
  files_.fail(Op::Exists, marker_);
  apply_first_run_default(login, data_);
  EXPECT_FALSE(fs::exists(plist_));
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(StartAtLogin, MarkerWriteFailureIsSwallowedAndRetriedNextStart) {
  // Only the first write of the marker fails, so the second run below can succeed.
  files_.fail(Op::Write, marker_, 1);
  auto login = service();
  apply_first_run_default(login, data_);
  EXPECT_TRUE(fs::exists(plist_));
  EXPECT_FALSE(fs::exists(marker_));
  apply_first_run_default(login, data_);
  EXPECT_EQ(read_text(marker_), config::kVersion);
}

// What the existing file says doesn't matter: its presence alone means on, so the first toggle
// removes it. Switching on again writes the path of the executable in use now.
TEST_F(StartAtLogin, ToggleSwitchesBackAndForthAndRewritesTheCurrentPath) {
  write_text(plist_, "<!-- pointing at an old location -->");
  const fs::path moved = temp_ / "Moved.app" / "corvane-portal";
  write_text(moved, "#!/bin/sh\n");
  auto login = service(moved);
  EXPECT_FALSE(toggle_autostart(login));
  EXPECT_FALSE(fs::exists(plist_));
  EXPECT_TRUE(toggle_autostart(login));
  EXPECT_EQ(read_text(plist_), launch_agent_plist("Corvane Portal", moved.string()));
}

// A toggle queries the state, switches to the opposite and queries again; each fail flag breaks
// one of these steps. The last two fields are separate because the mark can differ from the disk
// when the final query fails.
struct ToggleCase {
  const char* name;
  bool initially_on;
  bool fail_first_query;
  bool fail_switch;
  bool fail_second_query;
  bool mark;        // what the tray item shows
  bool file_after;  // whether start at login is really on
};

// Lets the test output show the case by name instead of as raw bytes.
void PrintTo(const ToggleCase& c, std::ostream* os) { *os << c.name; }

class ToggleFailures : public StartAtLogin, public ::testing::WithParamInterface<ToggleCase> {};

TEST_P(ToggleFailures, MarkFollowsTheStateReadAfterwards) {
  const ToggleCase& c = GetParam();
  if (c.initially_on) write_text(plist_, "on");
  if (c.fail_first_query) files_.fail(Op::Exists, plist_, 1);
  // Which operation the toggle uses depends on the first query, so both are made to fail.
  if (c.fail_switch) {
    files_.fail(Op::Write, plist_);
    files_.fail(Op::Remove, plist_);
  }
  // The number picks the call that fails: 2 leaves the first query alone and breaks the one after
  // the switch.
  if (c.fail_second_query) files_.fail(Op::Exists, plist_, 2);
  auto login = service();
  EXPECT_EQ(toggle_autostart(login), c.mark);
  // Asks the disk directly, so the injected failures don't affect the answer.
  EXPECT_EQ(fs::exists(plist_), c.file_after);
}

// A failed first query counts as off, so the target becomes on. A failed second query shows the
// target. With everything failing, the target is on, the write fails and the mark says on although
// no file exists; if only the enable fails, the second query finds no file and the mark says off.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToggleFailures,
    ::testing::Values(ToggleCase{"off_to_on", false, false, false, false, true, true},
                      ToggleCase{"on_to_off", true, false, false, false, false, false},
                      ToggleCase{"failed_query_while_off_switches_on", false, true, false, false, true, true},
                      ToggleCase{"failed_query_while_on_rewrites_it", true, true, false, false, true, true},
                      ToggleCase{"failed_enable_shows_off", false, false, true, false, false, false},
                      ToggleCase{"failed_disable_shows_on", true, false, true, false, true, true},
                      ToggleCase{"failed_second_query_after_enable_shows_target_on", false, false, false,
                                 true, true, true},
                      ToggleCase{"failed_second_query_after_disable_shows_target_off", true, false, false,
                                 true, false, false},
                      ToggleCase{"everything_fails_shows_target_on", false, true, true, true, true, false}),
    [](const ::testing::TestParamInfo<ToggleCase>& param_info) {
      // GoogleTest needs these names to be unique and made of letters, digits and underscores.
      return std::string(param_info.param.name);
    });

// Without a home neither the launch agent path nor the data folder can be worked out, so the
// default is skipped and the toggle ends without a single write.
TEST_F(StartAtLogin, WithoutHomeEverythingFailsQuietly) {
  AutostartService login(AutostartKind::LaunchAgent, {"", "", ""}, exe_, files_);
  apply_first_run_default(login, macos_data_folder({"", "", ""}));
  EXPECT_TRUE(toggle_autostart(login)) << "both queries failed: the mark shows the target";
  EXPECT_FALSE(login.is_enabled().has_value());
  EXPECT_EQ(files_.calls(Op::Write), 0);
}

// Only the home folder itself exists here, so the service and the first-run default have to create
// the folders under .config and .local/share themselves.
TEST_F(StartAtLogin, LinuxVariantOnAFreshAccount) {
  const fs::path fresh = temp_ / "fresh";
  fs::create_directories(fresh);
  const Environment env{fresh.string(), "", ""};
  AutostartService login(AutostartKind::XdgAutostart, env, exe_, files_);
  apply_first_run_default(login, linux_data_folder(env));
  EXPECT_EQ(read_text(fresh / ".config" / "autostart" / "corvane-portal.desktop"),
            xdg_autostart_entry("Corvane Portal", exe_.string()));
  EXPECT_EQ(read_text(fresh / ".local" / "share" / "com.marrowbycorvane.portal" / "autostart-set"),
            config::kVersion);
  EXPECT_FALSE(toggle_autostart(login));
  EXPECT_FALSE(fs::exists(fresh / ".config" / "autostart" / "corvane-portal.desktop"));
}

}  // namespace
}  // namespace corvane::system
