// The folders the web engine's sandbox binds: made all the way down, and whatever stands in the
// way named, so that start-up can stop with one line instead of the web process dying at launch.
#include "shell/linux/folder_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace corvane::shell::linux_backend {
namespace {

namespace fs = std::filesystem;

TEST(FolderPath, MissingFoldersAreMadePrivateAndLinksToFoldersAreFollowed) {
  test::TempFolder root;
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", root / "linked");
  const fs::path leaf = root / "linked" / "app" / "webkit" / "mediakeys" / "v1";

  ASSERT_TRUE(make_folder_path(leaf.string() + "/")) << leaf;
  for (const fs::path& made :
       {root / "elsewhere" / "app", root / "elsewhere" / "app" / "webkit" / "mediakeys" / "v1"}) {
    struct stat st{};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  // Already there: nothing to do, and a doubled slash is one.
  EXPECT_TRUE(make_folder_path((root / "linked" / "app").string() + "//webkit/mediakeys/v1"));
  EXPECT_FALSE(make_folder_path("relative/folder"));
}

TEST(FolderPath, WhatStandsInTheWayIsNamedWithItsFolder) {
  struct Case {
    std::string what;
    std::string in_the_way;  // relative to the test's folder
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a file where the data folder goes", "app", "a file is in its place"},
      {"a file where the engine's folder goes", "app/webkit", "a file is in its place"},
      {"a file on the way to the sandbox's folder", "app/webkit/mediakeys", "a file is in its place"},
      {"a link to nothing", "app/webkit", "a link that leads to no folder is in its place"},
      {"a link to a file", "app/webkit", "a link that leads to no folder is in its place"},
      {"a named pipe", "app/webkit", "something other than a folder is in its place"},
  };
  for (const auto& c : cases) {
    test::TempFolder root;
    const fs::path blocked = root / c.in_the_way;
    fs::create_directories(blocked.parent_path());
    if (c.what == "a link to nothing") {
      fs::create_symlink(root / "nowhere", blocked);
    } else if (c.what == "a link to a file") {
      test::write_text(root / "file", "x");
      fs::create_symlink(root / "file", blocked);
    } else if (c.what == "a named pipe") {
      ASSERT_EQ(::mkfifo(blocked.c_str(), 0600), 0);
    } else {
      test::write_text(blocked, "kept");
    }
    const auto made = make_folder_path((root / "app" / "webkit" / "mediakeys" / "v1").string());
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error(), "cannot make the folder " + blocked.string() + ": " + c.says) << c.what;
    if (c.what.starts_with("a file")) {
      EXPECT_EQ(test::read_text(blocked), "kept") << c.what;
    }
  }
}

}  // namespace
}  // namespace corvane::shell::linux_backend
