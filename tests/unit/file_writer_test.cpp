/*
 * Checks that a whole-file write either puts the complete new text under the target name or fails
 * and leaves the folder as it was. Each test fills a temporary folder, calls write_file_whole,
 * then reads the file back and lists the folder, so a temporary file left behind shows up as an
 * extra name. File modes under several umasks, shorter and empty replacements, a missing parent, a
 * refused rename and a symbolic link as the target are covered.
 */
#include "system/file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace corvane::system {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempFolder;
using test::write_text;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // directory_iterator promises no order, hence the sort before whole lists are compared.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileWhole, WritesANewFileWithItsOwnModeWhateverTheMaskAndLeavesNoTemporaryFile) {
  // A library on another thread may clear the mask for a moment (the archive writer does):
  // the mode asked for is the mode the file gets, never 0666.
  const struct {
    mode_t mask;
    std::optional<unsigned> asked;
    // Worked case: creating a file with 0644 under mask 077 alone would give 0600, so the last row
    // passes only if the mode is set regardless of the mask.
    unsigned mode;
  } cases[] = {{022, std::nullopt, 0600}, {0, std::nullopt, 0600}, {0, 0644, 0644}, {077, 0644, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mask) + " " + std::to_string(c.mode));
    TempFolder temp;
    // The mask belongs to the whole process. It is put back before the first ASSERT, which could
    // otherwise leave the test and hand the changed mask to later ones.
    const mode_t old_mask = ::umask(c.mask);
    // The explicit length 3 keeps the zero byte and the `b` after it.
    const auto written = c.asked ? write_file_whole(temp / "state.json", std::string("a\0b", 3), *c.asked)
                                 : write_file_whole(temp / "state.json", std::string("a\0b", 3));
    const auto rewritten = rewrite_file_whole(temp / "new.list", "x", c.mode);
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(rewritten) << rewritten.error();
    EXPECT_EQ(read_text(temp / "state.json"), std::string("a\0b", 3));
    EXPECT_EQ(fs::status(temp / "state.json").permissions(), fs::perms(c.mode));
    EXPECT_EQ(fs::status(temp / "new.list").permissions(), fs::perms(c.mode));
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"new.list", "state.json"}));
  }
}

TEST(WriteFileWhole, ReplacesAnExistingFileEvenWithLessText) {
  TempFolder temp;
  write_text(temp / "f", "a much longer earlier content");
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
  fs::create_symlink(temp / "elsewhere", temp / "link");
  // A write through the open link would change `elsewhere` instead.
  ASSERT_TRUE(write_file_whole(temp / "link", "new"));
  EXPECT_FALSE(fs::is_symlink(temp / "link"));
  EXPECT_EQ(read_text(temp / "link"), "new");
  EXPECT_EQ(read_text(temp / "elsewhere"), "untouched");
}

}  // namespace
}  // namespace corvane::system
