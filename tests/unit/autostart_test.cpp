/*
 * Checks that start at login can be switched on, seen and switched off, with real files in a
 * temporary folder for both the launch agent and the XDG kind. The fixture supplies a home and an
 * executable, and most tests get their service from launch_agent() or xdg(), then compare the disk
 * with what the text generators return. Tests that change the process's umask put it back before
 * they assert anything.
 */
#include "system/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_folder.h"
#include "system/desktop_entry.h"
#include "system/launch_agent.h"
#include "system/local_file_system.h"

namespace corvane::system {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempFolder;
using test::write_text;

class AutostartServiceTest : public ::testing::Test {
 protected:
  // Only the home itself and the executable are made: enable() refuses a missing executable, and
  // each test decides for itself which of ~/Library and ~/.config exist.
  AutostartServiceTest() {
    fs::create_directories(home_);
    write_text(exe_, "#!/bin/sh\n");
  }

  // Takes a Result, so a test can also pass a failed lookup of the running executable.
  AutostartService launch_agent(Result<fs::path> exe) {
    return AutostartService(AutostartKind::LaunchAgent, {home_.string(), "", ""}, std::move(exe), files_);
  }
  // An empty `config_home` stands for an unset one, and the entry then goes below ~/.config, where
  // `desktop_` points.
  AutostartService xdg(Result<fs::path> exe, std::string config_home = "") {
    return AutostartService(AutostartKind::XdgAutostart, {home_.string(), "", std::move(config_home)},
                            std::move(exe), files_);
  }

  // Must stay the first member: the paths below are built from it during initialisation, in the
  // order of declaration.
  TempFolder temp_;
  fs::path home_ = temp_ / "home";
  fs::path exe_ = temp_ / "Corvane Portal.app" / "corvane-portal";
  fs::path plist_ = home_ / "Library" / "LaunchAgents" / "Corvane Portal.plist";
  fs::path desktop_ = home_ / ".config" / "autostart" / "corvane-portal.desktop";
  LocalFileSystem files_;
};

TEST_F(AutostartServiceTest, LaunchAgentEnableWritesThePlistAndDisableRemovesIt) {
  fs::create_directories(home_ / "Library");
  auto service = launch_agent(exe_);
  EXPECT_EQ(service.item_path().value(), plist_);
  // Comparing the whole Result with false also fails on an error; a plain truth test would only
  // tell whether the query succeeded.
  EXPECT_EQ(service.is_enabled(), false);

  ASSERT_TRUE(service.enable());
  EXPECT_EQ(read_text(plist_), launch_agent_plist("Corvane Portal", exe_.string()));
  EXPECT_EQ(service.is_enabled(), true);

  ASSERT_TRUE(service.disable());
  EXPECT_FALSE(fs::exists(plist_));
  EXPECT_EQ(service.is_enabled(), false);
  EXPECT_TRUE(service.disable()) << "disabling twice is not an error";
}

TEST_F(AutostartServiceTest, LaunchAgentsFolderIsCreatedAloneWithTheMaskedMode) {
  fs::create_directories(home_ / "Library");
  // A new folder's 0777 under mask 027 gives the 0750 expected below. The mask belongs to the
  // whole process and a failed ASSERT returns at once, so it is restored before the check.
  const mode_t old_mask = ::umask(027);
  const auto enabled = launch_agent(exe_).enable();
  ::umask(old_mask);
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(fs::status(plist_.parent_path()).permissions(), fs::perms(0750));

  // Without ~/Library the folder is not created with its parents: enabling fails.
  fs::remove_all(home_ / "Library");
  EXPECT_FALSE(launch_agent(exe_).enable());
  EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(AutostartServiceTest, XdgEntryIsWrittenOnAFreshAccountWithoutConfigFolder) {
  auto service = xdg(exe_);
  ASSERT_FALSE(fs::exists(home_ / ".config"));
  ASSERT_TRUE(service.enable());
  EXPECT_EQ(read_text(desktop_), xdg_autostart_entry("Corvane Portal", exe_.string()));
  EXPECT_EQ(service.is_enabled(), true);
  ASSERT_TRUE(service.disable());
  EXPECT_EQ(service.is_enabled(), false);
}

TEST_F(AutostartServiceTest, XdgEntryFollowsXdgConfigHome) {
  const fs::path config = temp_ / "elsewhere" / "config";
  auto service = xdg(exe_, config.string());
  ASSERT_TRUE(service.enable());
  EXPECT_TRUE(fs::exists(config / "autostart" / "corvane-portal.desktop"));
  EXPECT_FALSE(fs::exists(desktop_));
}

TEST_F(AutostartServiceTest, AFileMadeByHandCountsAsEnabledAndEnableReplacesIt) {
  // Content that is no property list shows that is_enabled() goes by the file's presence and does
  // not parse it.
  write_text(plist_, "not a property list");
  auto service = launch_agent(exe_);
  EXPECT_EQ(service.is_enabled(), true);
  ASSERT_TRUE(service.enable());
  EXPECT_EQ(read_text(plist_), launch_agent_plist("Corvane Portal", exe_.string()));
}

TEST_F(AutostartServiceTest, EnableRefusesAnExecutableItCannotStart) {
  fs::create_directories(home_ / "Library");
  const std::vector<std::pair<const char*, Result<fs::path>>> cases = {
      {"relative", fs::path("Corvane Portal.app/corvane-portal")},
      {"missing", temp_ / "gone" / "corvane-portal"},
      {"unknown", fail("could not find the running executable")},
  };
  for (const auto& [name, exe] : cases) {
    for (auto kind : {AutostartKind::LaunchAgent, AutostartKind::XdgAutostart}) {
      AutostartService service(kind, {home_.string(), "", ""}, exe, files_);
      EXPECT_FALSE(service.enable()) << name;
      EXPECT_EQ(service.is_enabled(), false) << name;
    }
  }
  // ~/Library exists, so LaunchAgents could have been created; its absence shows that the
  // executable is checked before any folder is made.
  EXPECT_FALSE(fs::exists(plist_.parent_path()));
  EXPECT_FALSE(fs::exists(desktop_.parent_path()));
}

TEST_F(AutostartServiceTest, EnableRefusesAPathNoLoginItemCanHold) {
  const fs::path odd = temp_ / "odd\x1b" / "corvane-portal";
  // The file really exists, so the refusal can only come from the control character in its path.
  write_text(odd, "#!/bin/sh\n");
  auto service = xdg(odd);
  EXPECT_FALSE(service.enable());
  EXPECT_FALSE(fs::exists(desktop_));
}

TEST_F(AutostartServiceTest, AnXdgEntryIsNotWrittenForAPathWithAPercentSign) {
  // The desktop would never start it; a launch agent carries the path as it is.
  const fs::path percent = temp_ / "100%" / "corvane-portal";
  write_text(percent, "#!/bin/sh\n");
  auto service = xdg(percent);
  const auto enabled = service.enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), kPercentPathError);
  EXPECT_FALSE(fs::exists(desktop_));
  fs::create_directories(home_ / "Library");
  EXPECT_TRUE(launch_agent(percent).enable());
}

TEST_F(AutostartServiceTest, UnderAClearedMaskTheFilesAndFoldersGetTheirOwnModes) {
  // The archive writer clears the process's mask for a moment while an update unpacks; the
  // first-run default may run in that moment.
  const fs::path data = home_ / ".local" / "share" / "com.marrowbycorvane.portal";
  auto service = xdg(exe_);
  // With mask 0 a folder asked for with 0777 or a file with 0666 would stay open to everyone, so
  // the modes expected below have to be requested by the code itself.
  const mode_t old_mask = ::umask(0);
  apply_first_run_default(service, data);
  ::umask(old_mask);
  const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
  ASSERT_TRUE(fs::exists(desktop_));
  EXPECT_EQ(mode(desktop_), 0644u) << "the desktop reads it; nobody else writes it";
  EXPECT_EQ(mode(data / kFirstRunMarkerName), 0600u) << "the app's own data";
  for (const fs::path& folder : {desktop_.parent_path(), home_ / ".config", data, data.parent_path()})
    EXPECT_EQ(mode(folder), 0755u) << folder;
}

TEST_F(AutostartServiceTest, WithoutHomeEveryOperationFails) {
  for (auto kind : {AutostartKind::LaunchAgent, AutostartKind::XdgAutostart}) {
    AutostartService service(kind, {"", "", ""}, exe_, files_);
    // Stops the test if there is a value, because error() may only be read from a failed Result.
    ASSERT_FALSE(service.is_enabled().has_value());
    EXPECT_EQ(service.is_enabled().error(), kNoHomeError);
    EXPECT_EQ(service.enable().error(), kNoHomeError);
    EXPECT_EQ(service.disable().error(), kNoHomeError);
  }
}

}  // namespace
}  // namespace corvane::system
