/*
 * Checks how data and autostart folders are derived for Linux and macOS from an Environment of
 * three strings: home, XDG data and XDG config. The table cases and the error test build that
 * value by hand, so both platforms' rules run on one machine and need no process state. The last
 * two tests go through read_environment instead, with ScopedVariable changing the real variables
 * and putting them back when the test scope ends.
 */
#include "system/app_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::system {
namespace {

struct PathCase {
  const char* name;
  Environment env;
  std::string linux_data;
  std::string linux_autostart;
  std::string macos_data;
  std::string macos_agents;
};

// googletest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class AppPathTable : public ::testing::TestWithParam<PathCase> {};

TEST_P(AppPathTable, FoldersFollowTheEnvironment) {
  const PathCase& c = GetParam();
  EXPECT_EQ(linux_data_folder(c.env).value(), c.linux_data);
  EXPECT_EQ(linux_autostart_folder(c.env).value(), c.linux_autostart);
  EXPECT_EQ(macos_data_folder(c.env).value(), c.macos_data);
  EXPECT_EQ(macos_launch_agents_folder(c.env).value(), c.macos_agents);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppPathTable,
    ::testing::Values(PathCase{"defaults under home",
                               {"/home/ann", "", ""},
                               "/home/ann/.local/share/com.marrowbycorvane.portal",
                               "/home/ann/.config/autostart",
                               "/home/ann/Library/Application Support/com.marrowbycorvane.portal",
                               "/home/ann/Library/LaunchAgents"},
                      PathCase{"xdg values win on linux only",
                               {"/home/ann", "/data", "/conf"},
                               "/data/com.marrowbycorvane.portal",
                               "/conf/autostart",
                               "/home/ann/Library/Application Support/com.marrowbycorvane.portal",
                               "/home/ann/Library/LaunchAgents"},
                      PathCase{"relative xdg values are ignored",
                               {"/home/ann", "data", "./conf"},
                               "/home/ann/.local/share/com.marrowbycorvane.portal",
                               "/home/ann/.config/autostart",
                               "/home/ann/Library/Application Support/com.marrowbycorvane.portal",
                               "/home/ann/Library/LaunchAgents"},
                      PathCase{"home with spaces",
                               {"/Users/Ann Lee", "", ""},
                               "/Users/Ann Lee/.local/share/com.marrowbycorvane.portal",
                               "/Users/Ann Lee/.config/autostart",
                               "/Users/Ann Lee/Library/Application Support/com.marrowbycorvane.portal",
                               "/Users/Ann Lee/Library/LaunchAgents"}),
    [](const ::testing::TestParamInfo<PathCase>& param_info) {
      std::string name = param_info.param.name;
      // Test names may hold just ASCII letters, digits and underscores, so "home with spaces"
      // becomes home_with_spaces. Two names that differ in punctuation alone would collide, and
      // googletest refuses duplicates.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(AppPaths, NoUsableHomeIsAnErrorUnlessXdgGivesTheFolder) {
  for (const std::string home : {"", "relative/home"}) {
    const Environment env{home, "", ""};
    for (const auto& result : {linux_data_folder(env), linux_autostart_folder(env), macos_data_folder(env),
                               macos_launch_agents_folder(env)}) {
      ASSERT_FALSE(result.has_value()) << home;
      EXPECT_EQ(result.error(), kNoHomeError);
    }
  }
  // Absolute XDG values do not need a home at all.
  const Environment xdg_only{"", "/data", "/conf"};
  EXPECT_EQ(linux_data_folder(xdg_only).value(), "/data/com.marrowbycorvane.portal");
  EXPECT_EQ(linux_autostart_folder(xdg_only).value(), "/conf/autostart");
  // The macOS data folder takes nothing from the XDG values, so the same environment is still an
  // error there.
  EXPECT_FALSE(macos_data_folder(xdg_only).has_value());
}

// Sets or unsets one process variable and restores its earlier state on destruction, whether it
// was set, set to empty or absent. The environment is shared by the whole process, so this must
// not run beside threads that read or change it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change because the pointer from getenv may become invalid
    // once setenv or unsetenv runs.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not copied: the name must outlive this object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppPaths, ReadsTheProcessEnvironment) {
  ScopedVariable home("HOME", "/home/zed");
  ScopedVariable data("XDG_DATA_HOME", "/xdg/data");
  // A null value unsets the variable, and an unset XDG variable must read as an empty string.
  ScopedVariable conf("XDG_CONFIG_HOME", nullptr);
  const Environment env = read_environment();
  EXPECT_EQ(env.home, "/home/zed");
  EXPECT_EQ(env.xdg_data_home, "/xdg/data");
  EXPECT_EQ(env.xdg_config_home, "");
}

TEST(AppPaths, WithoutHomeVariableFallsBackToTheAccount) {
  ScopedVariable home("HOME", nullptr);
  const Environment env = read_environment();
  // Every account in the user database has a home folder entry.
  EXPECT_FALSE(env.home.empty());
  EXPECT_TRUE(std::filesystem::path(env.home).is_absolute()) << env.home;
}

}  // namespace
}  // namespace corvane::system
