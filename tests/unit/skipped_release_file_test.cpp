// The skipped-release file: what it accepts as a version, and writing it whole on disk.
#include "system/skipped_release_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scripted_file_system.h"
#include "support/temp_folder.h"

namespace corvane::system {
namespace {

TEST(SkippedReleaseFile, SavesLoadsAndForgetsTheVersion) {
  test::TempFolder home;
  test::ScriptedFileSystem files;
  const auto folder = home / "data" / "corvane-portal";  // made on the first save
  const SkippedReleaseFile file(folder, files);
  // Loading before the folder exists gives nullopt, the same answer as after forget().
  EXPECT_EQ(file.load(), std::nullopt);
  ASSERT_TRUE(file.save("0.1.2"));
  // The file holds the version and one newline, yet load() below returns the version without it,
  // so saving and loading must agree on that newline.
  EXPECT_EQ(test::read_text(folder / kSkippedReleaseFileName), "0.1.2\n");
  ASSERT_TRUE(file.save("1.0.0-rc.1+build.5"));
  EXPECT_EQ(file.load(), "1.0.0-rc.1+build.5");
  // Counts the folder's entries after two saves: 1 means the second save replaced the file and
  // added nothing beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no temporary file left";
  ASSERT_TRUE(file.forget());
  EXPECT_EQ(file.load(), std::nullopt);
  EXPECT_TRUE(file.forget()) << "no file is nothing to forget";
}

TEST(SkippedReleaseFile, RefusesWhatIsNotAVersionAndKeepsTheOldFile) {
  test::TempFolder data;
  test::ScriptedFileSystem files;
  const SkippedReleaseFile file(data.path(), files);
  ASSERT_TRUE(file.save("0.1.2"));
  // The list type is spelled out because literals and a std::string are mixed, which a plain
  // braced list cannot deduce.
  for (const std::string& bad : std::initializer_list<std::string>{"", "v0.1.2", "0.1.2\n0.1.3", "../0.1.2",
                                                                   "0.1.2 ", std::string(300, '1')})
    EXPECT_FALSE(file.save(bad)) << bad;
  // "0.1.3" is well formed, so this refusal comes from the failed write, and the old version must
  // survive it.
  files.fail(test::ScriptedFileSystem::Op::Write);
  EXPECT_FALSE(file.save("0.1.3"));
  EXPECT_EQ(file.load(), "0.1.2");
}

TEST(SkippedReleaseFile, WithoutADataFolderNothingIsReadOrWritten) {
  test::ScriptedFileSystem files;
  const SkippedReleaseFile file(fail("no home"), files);
  EXPECT_EQ(file.load(), std::nullopt);
  EXPECT_FALSE(file.save("0.1.2"));
  // Forgetting succeeds where saving fails: with no folder there is nothing to remove.
  EXPECT_TRUE(file.forget());
  EXPECT_EQ(
      files.calls(test::ScriptedFileSystem::Op::Read) + files.calls(test::ScriptedFileSystem::Op::Write), 0);
}

}  // namespace
}  // namespace corvane::system
