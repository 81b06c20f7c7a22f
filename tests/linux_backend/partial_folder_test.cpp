// Private download folders: created locked, and at start-up removed only when they are ours,
// left over and hold nothing unexpected, whatever else lies in the Downloads folder.
#include "shell/linux/partial_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/skip_or_fail.h"
#include "support/temp_folder.h"

namespace corvane::shell::linux_backend {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Runs the naming check, the making and removing of one folder, and the start-up sweep against
// real files in a temporary folder, so modes, links and owners are the file system's own. The
// names come first because the sweep picks its candidates by the same rule. The sweep tests share
// a fixture with a Downloads folder and a neighbour outside it: they fill these, sweep, then
// compare the returned count with what is left on disk. A folder held by a live PartialFolder
// counts as in use, so when that object is emptied decides what a sweep takes.
TEST(PartialFolderName, OnlyOurExactNamingCounts) {
  // After the prefix come exactly six ASCII letters or digits: Ab12cZ passes, Ab12c has five and
  // Ab12cZ9 seven. The \xC3\xA9 case is five plus one two-byte UTF-8 letter, refused whether bytes
  // or characters are counted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".corvane-partial-Ab12cZ", true},
      {".corvane-partial-000000", true},
      {".corvane-partial-", false},
      {".corvane-partial-Ab12c", false},
      {".corvane-partial-Ab12cZ9", false},
      {".corvane-partial-Ab-2cZ", false},
      {".corvane-partial-Ab12c\xC3\xA9", false},
      {".corvane-partial-Ab12cZ.pdf", false},
      {"corvane-partial-Ab12cZ", false},
      {".Corvane-partial-Ab12cZ", false},
      {".corvane-partial-Ab12cZ/", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_partial_folder_name(name), expected) << name;
}

TEST(PartialFolder, IsAPrivateFolderOfOurNamingThatRemoveEmpties) {
  test::TempFolder root;
  auto folder = PartialFolder::create(root / "Downloads");  // made when missing
  ASSERT_TRUE(folder.has_value()) << folder.error();
  // Copied now, because remove() empties the object and the checks after it still need the path.
  const fs::path path = folder->path();
  EXPECT_EQ(path.parent_path(), root / "Downloads");
  EXPECT_TRUE(is_partial_folder_name(path.filename().string())) << path;
  struct stat st{};
  // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  write_text(path / "download.wkdownload", "half");
  write_text(path / "download", "whole");
  folder->remove();
  // symlink_status makes this fail for a dangling link left at the path too, which a plain exists
  // would miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(folder->empty());
}

TEST(PartialFolder, AMissingDownloadsFolderIsMadeOthersCannotWriteToWhateverTheMask) {
  // The archive writer clears the process's mask for a moment while an update unpacks.
  test::TempFolder root;
  // With a mask of 0 the requested mode reaches the disk unfiltered, so 0755 below must come from
  // create itself. The mask belongs to the whole process and is put back before the first
  // assertion that could leave the test.
  const mode_t old_mask = ::umask(0);
  auto folder = PartialFolder::create(root / "home" / "Downloads");
  ::umask(old_mask);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  for (const fs::path& made : {root / "home", root / "home" / "Downloads"})
    EXPECT_EQ(static_cast<unsigned>(fs::status(made).permissions()), 0755u) << made;
  folder->remove();
}

class StalePartialFolders : public ::testing::Test {
 protected:
  fs::path downloads() const { return root_ / "Downloads"; }
  fs::path outside() const { return root_ / "outside"; }

  // A left-over partial folder holding `files` (name → text).
  fs::path stale(const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const fs::path path = downloads() / name;
    fs::create_directories(path);
    for (const auto& [file, text] : files) write_text(path / file, text);
    return path;
  }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads()))
      names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempFolder root_;
};

TEST_F(StalePartialFolders, RemovesOnlyOurLeftoversAndNeverFollowsALink) {
  write_text(outside() / "keep.txt", "outside");
  write_text(outside() / "folder/inner.txt", "inner");
  write_text(downloads() / "report.pdf", "a user's file");

  // Left over by earlier runs: removed.
  stale(".corvane-partial-Ab12cZ", {{"download", "whole"}, {"download.wkdownload", "half"}});
  // The name of a plain file inside does not matter, only that the folder holds nothing but files
  // or links of ours.
  stale(".corvane-partial-0ld000", {{"report.pdf", "an older naming inside"}});
  stale(".corvane-partial-empty0");
  // Both links must be unlinked themselves; following them would delete keep.txt or empty the
  // folder outside.
  const fs::path linked = stale(".corvane-partial-Link00");
  fs::create_symlink(outside() / "keep.txt", linked / "download");
  fs::create_symlink(outside() / "folder", linked / "download.wkdownload");
  // A hard link shares its data with keep.txt, so clearing the file's content before unlinking it
  // would damage the one outside.
  const fs::path hard = stale(".corvane-partial-Hard00");
  fs::create_hard_link(outside() / "keep.txt", hard / "download");

  // Not ours, or not only ours: left exactly as they are.
  stale(".corvane-partial-Ab12c", {{"download", "short name"}});
  stale(".corvane-partial-Ab12cZ9", {{"download", "long name"}});
  stale(".corvane-partial-Ab12cZ.d", {{"download", "suffix"}});
  stale("corvane-partial-Ab12cZ", {{"download", "no dot"}});
  // One subfolder keeps the whole folder, its plain download file included, so the contents have
  // to be judged before anything is deleted.
  stale(".corvane-partial-Deep00", {{"download", "unexpected content"}, {"sub/file", "deeper"}});
  // These two names match the pattern, but one is a file and the other a link to a folder, so the
  // name alone is not enough.
  write_text(downloads() / ".corvane-partial-File00", "a file, not a folder");
  fs::create_directory_symlink(outside() / "folder", downloads() / ".corvane-partial-Sym000");

  // In use by a running download (this process or any other): left.
  auto running = PartialFolder::create(downloads());
  ASSERT_TRUE(running.has_value()) << running.error();
  write_text(running->path() / "download.wkdownload", "arriving");

  // The five are Ab12cZ, 0ld000, empty0, Link00 and Hard00.
  EXPECT_EQ(remove_stale_partial_folders(downloads()), 5u);

  std::vector<std::string> expected = {".corvane-partial-Ab12c",           ".corvane-partial-Ab12cZ.d",
                                       ".corvane-partial-Ab12cZ9",         ".corvane-partial-Deep00",
                                       ".corvane-partial-File00",          ".corvane-partial-Sym000",
                                       "corvane-partial-Ab12cZ",           "report.pdf",
                                       running->path().filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(), expected);
  EXPECT_EQ(read_text(downloads() / ".corvane-partial-Deep00/download"), "unexpected content");
  EXPECT_EQ(read_text(downloads() / ".corvane-partial-Deep00/sub/file"), "deeper");
  EXPECT_EQ(read_text(downloads() / ".corvane-partial-Ab12c/download"), "short name");
  EXPECT_EQ(read_text(outside() / "keep.txt"), "outside");
  EXPECT_EQ(read_text(outside() / "folder/inner.txt"), "inner");
  // Back from 2 to 1: the name in Hard00 is gone and the file outside remains.
  EXPECT_EQ(fs::hard_link_count(outside() / "keep.txt"), 1u);
  EXPECT_EQ(read_text(running->path() / "download.wkdownload"), "arriving");

  // Once its download has ended without clearing up (a crash, say), it is a leftover too.
  const fs::path ended = running->path();
  *running = PartialFolder();
  // Assigning an empty PartialFolder gave up the hold without deleting the folder, so this second
  // sweep still finds it and counts 1.
  EXPECT_EQ(remove_stale_partial_folders(downloads()), 1u);
  EXPECT_FALSE(fs::exists(ended));
}

TEST_F(StalePartialFolders, LeavesFoldersAndFilesOfOtherUsers) {
  // Changing a file's owner to another user takes root's rights, so the test cannot be set up
  // without them.
  CORVANE_SKIP_UNLESS(geteuid() == 0, "needs root to give files to another user");
  constexpr uid_t kOther = 4242;
  // Ownership is checked at both levels: here the folder is another user's while its file is still
  // ours, and in Mixed0 it is the other way round. Either one is enough to leave everything in
  // place.
  const fs::path theirs = stale(".corvane-partial-Their0", {{"download", "theirs"}});
  ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
  const fs::path mixed = stale(".corvane-partial-Mixed0", {{"download", "placed by another user"}});
  ASSERT_EQ(chown((mixed / "download").c_str(), kOther, kOther), 0);

  EXPECT_EQ(remove_stale_partial_folders(downloads()), 0u);
  EXPECT_EQ(read_text(theirs / "download"), "theirs");
  EXPECT_EQ(read_text(mixed / "download"), "placed by another user");
}

TEST_F(StalePartialFolders, AMissingOrUnreadableDownloadsFolderIsNoError) {
  // Nothing has created the Downloads folder yet, so this is the missing case; the next lines put
  // a file at the same path, which cannot be listed as a folder. Both give a count of 0.
  EXPECT_EQ(remove_stale_partial_folders(downloads()), 0u);
  write_text(downloads(), "a file where the folder should be");
  EXPECT_EQ(remove_stale_partial_folders(downloads()), 0u);
  EXPECT_EQ(read_text(downloads()), "a file where the folder should be");
}

}  // namespace
}  // namespace corvane::shell::linux_backend
