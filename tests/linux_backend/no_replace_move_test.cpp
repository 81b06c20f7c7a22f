// A finished download moves into place only where nothing exists.
#include "shell/linux/no_replace_move.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::shell::linux_backend {
namespace {

namespace fs = std::filesystem;

class NoReplaceMove : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-move-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(NoReplaceMove, MovesToAFreeName) {
  const auto from = write("partial", "new");
  const auto to = dir_ / "report.pdf";
  ASSERT_TRUE(move_without_replacing(from, to).has_value());
  EXPECT_EQ(read(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST_F(NoReplaceMove, NeverReplacesAnExistingFileAndLeavesBothAsTheyWere) {
  const auto from = write("partial", "new");
  const auto to = write("report.pdf", "old");
  auto moved = move_without_replacing(from, to);
  ASSERT_FALSE(moved.has_value());
  EXPECT_NE(moved.error().find("already exists"), std::string::npos);
  EXPECT_EQ(read(to), "old");
  EXPECT_EQ(read(from), "new");
}

TEST_F(NoReplaceMove, ALinkAtTheDestinationCountsAsTaken) {
  const auto from = write("partial", "new");
  const auto to = dir_ / "report.pdf";
  fs::create_symlink(dir_ / "nowhere", to);
  ASSERT_FALSE(move_without_replacing(from, to).has_value());
  EXPECT_TRUE(fs::is_symlink(to));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(read(from), "new");
}

TEST_F(NoReplaceMove, AMissingSourceFailsWithoutCreatingTheDestination) {
  const auto to = dir_ / "report.pdf";
  ASSERT_FALSE(move_without_replacing(dir_ / "gone", to).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
}

}  // namespace
}  // namespace corvane::shell::linux_backend
