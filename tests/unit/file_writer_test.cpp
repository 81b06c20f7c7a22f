/*
 * Checks that write_file_whole replaces a file as a whole: the text goes to a temporary file,
 * which is then renamed over the target. Each test works in its own TempFolder, and several list
 * the folder afterwards, since a leftover temporary file would show up there. The cases run from a
 * new file to a refused rename and a symbolic link.
 */
#include "system/file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace corvane::system {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempFolder;
using test::write_text;

// Sorted, because directory_iterator gives no particular order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileWhole, WritesANewFileWithTheMaskedModeAndLeavesNoTemporaryFile) {
  TempFolder temp;
  // Mask 022 turns 0666 into the 0644 expected below. The mask belongs to the whole process, so it
  // is put back before an assertion can leave the test.
  const mode_t old_mask = ::umask(022);
  const auto written = write_file_whole(temp / "state.json", std::string("a\0b", 3));
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_text(temp / "state.json"), std::string("a\0b", 3));
  EXPECT_EQ(fs::status(temp / "state.json").permissions(), fs::perms(0644));
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileWhole, ReplacesAnExistingFileEvenWithLessText) {
  TempFolder temp;
  write_text(temp / "f", "a much longer earlier content");
  // Writing over the old text without cutting it off would leave its tail behind "new".
  ASSERT_TRUE(write_file_whole(temp / "f", "new"));
  EXPECT_EQ(read_text(temp / "f"), "new");
  ASSERT_TRUE(write_file_whole(temp / "f", ""));
  EXPECT_EQ(read_text(temp / "f"), "");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileWhole, AMissingFolderIsAnErrorAndCreatesNothing) {
  TempFolder temp;
  EXPECT_FALSE(write_file_whole(temp / "missing" / "f", "x"));
  EXPECT_TRUE(names_in(temp.path()).empty());
  EXPECT_FALSE(write_file_whole(temp.path() / "", "x")) << "a folder path is not a file";
}

TEST(WriteFileWhole, ARefusedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  TempFolder temp;
  // Renaming a file over a folder that is not empty always fails.
  write_text(temp / "target" / "inside", "keep me");
  const auto written = write_file_whole(temp / "target", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("target"), std::string::npos) << written.error();
  EXPECT_EQ(read_text(temp / "target" / "inside"), "keep me");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"target"});
}

TEST(WriteFileWhole, ReplacesASymbolicLinkRatherThanWritingThroughIt) {
  TempFolder temp;
  write_text(temp / "elsewhere", "untouched");
  // A write that followed the link would change "elsewhere"; a rename replaces the link itself.
  fs::create_symlink(temp / "elsewhere", temp / "link");
  ASSERT_TRUE(write_file_whole(temp / "link", "new"));
  EXPECT_FALSE(fs::is_symlink(temp / "link"));
  EXPECT_EQ(read_text(temp / "link"), "new");
  EXPECT_EQ(read_text(temp / "elsewhere"), "untouched");
}

}  // namespace
}  // namespace corvane::system
