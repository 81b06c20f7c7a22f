/*
 * Drives bundle installation from archive bytes to a settled update. The tests build an archive,
 * hand it to install_bundle with hooks that record or fail chosen steps, then compare the folders
 * on disk with what should be there; an update that succeeds stays pending until finish() or
 * roll_back(). Further tests call the parts directly: the version probe, path and link rules,
 * extraction limits, marker parsing, the look at a package-managed folder and the quoted
 * administrator command. Several tests change the process umask or fork a child, so the order of
 * restoring, releasing and waiting matters.
 */
#include "updates/installer.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update_test_support.h"
#include "updates/admin_install_command.h"
#include "updates/archive_extraction.h"
#include "updates/bundle_location.h"
#include "updates/bundle_marker.h"
#include "updates/installed_version_watch.h"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string read_text(const fs::path& p) {
  const auto b = test::read_bytes(p);
  // Built from iterators, so zero bytes in a file are kept rather than ending the string.
  return {b.begin(), b.end()};
}

// Archive entries written with libarchive, so that tests can hold names no tar tool would write.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string path;
  std::string content;  // file content, or link target
  unsigned mode = 0;    // 0: the kind's usual mode
};

// Writes the entries in the order given, as a gzip-compressed tar in memory. Order matters to the
// callers: whether a link comes before or after its target is often the very thing under test.
std::vector<std::uint8_t> make_archive(const std::vector<Entry>& entries) {
  // libarchive writes into this buffer and does not grow it. 8 << 20 is 8 MiB, ample for the
  // largest body used here, 4 MiB of zeros, which also shrinks under gzip.
  std::vector<std::uint8_t> buffer(8 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, e.mode ? e.mode : 0644);
        // The size has to be in the header before the body is written, because tar stores it there
        // and libarchive takes no more data than was declared.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, e.mode ? e.mode : 0755);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Hardlink:
        // In a tar a hard link is a regular-file entry with a link name and no body. Its target is
        // a full archive path such as "b/f", while a symbolic link's target is read from the
        // folder the link is in.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_perm(entry, 0644);
        break;
    }
    archive_write_header(a, entry);
    // For links `content` has already gone into the header as the target, so only plain files have
    // a body to write.
    if (e.kind == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes what gzip still holds, so `used` has its final value only from here on; the
  // buffer is cut to it afterwards.
  archive_write_close(a);
  archive_write_free(a);
  buffer.resize(used);
  return buffer;
}

// A release archive of a complete bundle: top folder, marker, executable, then `extra`.
std::vector<std::uint8_t> release_archive(const std::string& version = "0.1.2", std::vector<Entry> extra = {},
                                          const std::string& marker = "") {
  // An empty `marker` stands for the usual one for `version`. Passing "0.1.3" therefore changes
  // only what the marker claims, not the executable's text.
  std::vector<Entry> entries{
      {Entry::Dir, "b/", ""},
      {Entry::File, "b/corvane-portal.bundle", marker.empty() ? test::marker_text(version) : marker},
      {Entry::File, "b/corvane-portal", "new executable", 0755}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return make_archive(entries);
}

// Lists every name in a folder (not recursive).
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Delegates to the real file system, failing chosen steps.
class FailingFileSystem final : public system::LocalFileSystem {
 public:
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    // Counted before the comparison, so the first rename is number 1 and the default 0 in
    // `fail_rename` never matches.
    ++renames;
    if (renames == fail_rename || (fail_from_rename && renames >= fail_from_rename))
      return std::make_error_code(error);
    return LocalFileSystem::rename(from, to);
  }
  std::error_code exchange(const fs::path& a, const fs::path& b) override {
    ++exchanges;
    // Lack of support and failure are kept apart: with `can_exchange` false the installer goes on
    // with two renames, while `fail_exchange` reports `error`, a failure of the operation itself.
    if (!can_exchange) return std::make_error_code(std::errc::function_not_supported);
    if (fail_exchange) return std::make_error_code(error);
    return LocalFileSystem::exchange(a, b);
  }
  int renames = 0;
  int exchanges = 0;
  bool can_exchange = true;
  bool fail_exchange = false;
  int fail_rename = 0;       // the n-th rename fails
  int fail_from_rename = 0;  // the n-th and every later rename fail
  // Returned by every rename or exchange that is told to fail, but not by an exchange that is
  // unsupported.
  std::errc error = std::errc::io_error;
};

// Starts each test with a marked 0.1.1 bundle as the only entry of `apps_`. Whatever else is found
// there afterwards was put there by the test or left by the installer.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder's path may itself run through a link; the canonical form lets paths
    // reported by the installer be compared with these directly.
    root_ = fs::canonical(dir_.path());
    apps_ = root_ / "apps";
    bundle_ = apps_ / "Corvane Portal";
    test::write_marked_bundle(bundle_, "0.1.1", "old executable");
    ::chmod(bundle_.c_str(), 0750);
  }

  // Compares names exactly, so it holds only when no update is pending: a pending one keeps a
  // second folder in `apps_`.
  void expect_old_bundle_intact() {
    EXPECT_EQ(read_text(bundle_ / "corvane-portal"), "old executable");
    EXPECT_EQ(names_in(bundle_), (std::set<std::string>{"corvane-portal", "corvane-portal.bundle"}));
    EXPECT_EQ(names_in(apps_), std::set<std::string>{"Corvane Portal"}) << "temporary folders left behind";
  }

  // The new bundle's `--version`, without running it; records what it was asked about.
  InstallOptions options(FailingFileSystem* fs = nullptr) {
    InstallOptions o;
    o.file_system = fs;
    o.touch = [this](const fs::path& p) { touched_.push_back(p); };
    // Both hooks capture `this` and so must not be called after the fixture is gone.
    // `probe_output` is read at the time of the call, which lets a test change the answer between
    // installations.
    o.probe_version = [this](const fs::path& exe) -> Result<std::string> {
      probed_.push_back(exe);
      if (!probe_output) return fail("exit status 1");
      return *probe_output;
    };
    return o;
  }

  TempDir dir_;
  fs::path root_, apps_, bundle_;
  std::vector<fs::path> touched_;
  std::vector<fs::path> probed_;
  // Holds what the new executable prints, line end included; nullopt makes the probe fail instead.
  std::optional<std::string> probe_output = "Corvane Portal 0.1.2\n";
};

TEST_F(Installer, SwapsInAMarkedBundleAndKeepsThePreviousUntilSettled) {
  // Made by the real tar, under a top folder whose name differs from the bundle's; one of
  // its files is a hard link to another.
  const auto src = root_ / "src" / "Corvane Portal-0.1.2";
  fs::create_directories(src / "lib");
  // The hard link is listed in the marker as well, because an archive with a file its marker does
  // not name is refused.
  test::write_bytes(src / "corvane-portal.bundle",
                    test::marker_text("0.1.2", {"corvane-portal", "lib/libx.so.1", "lib/hard"}));
  test::write_bytes(src / "corvane-portal", "new executable");
  ::chmod((src / "corvane-portal").c_str(), 0755);
  test::write_bytes(src / "lib" / "libx.so.1", "library");
  fs::create_hard_link(src / "lib" / "libx.so.1", src / "lib" / "hard");
  ::chmod(src.c_str(), 0775);
  const auto archive = test::tar_gz_of(src, root_ / "release.tar.gz");
  ASSERT_FALSE(archive.empty());

  // Each way of swapping, then each way of settling.
  for (const bool exchange : {true, false}) {
    // Every round needs the 0.1.1 bundle in place at its start. A roll-back restores it by itself;
    // after finish() the previous copy is gone, so the test has to write it anew.
    for (const bool keep_new : {true, false}) {
      SCOPED_TRACE(std::string(exchange ? "exchange" : "two renames") +
                   (keep_new ? ", finish" : ", roll back"));
      FailingFileSystem seam;
      seam.can_exchange = exchange;
      touched_.clear();
      probed_.clear();
      auto r = install_bundle(archive, bundle_, "0.1.2", options(&seam));
      ASSERT_TRUE(r) << r.error();
      // The result holds a pointer to the update, hence two dereferences. The reference stays
      // valid for this round, as `r` owns the update until the round ends.
      auto& update = **r;
      EXPECT_EQ(read_text(bundle_ / "corvane-portal"), "new executable");
      EXPECT_EQ(read_text(bundle_ / "lib" / "hard"), "library");
      EXPECT_TRUE(fs::status(bundle_ / "corvane-portal").permissions() == static_cast<fs::perms>(0755));
      // The source folder was set to 0775, and 0775 without 0022 is 0755. The old bundle had 0750,
      // so this also shows that the mode is not carried over from the folder being replaced.
      EXPECT_TRUE(fs::status(bundle_).permissions() == static_cast<fs::perms>(0755))
          << "the archive's folder mode without the group write bit";
      EXPECT_EQ(read_text(update.previous() / "corvane-portal"), "old executable");
      EXPECT_EQ(names_in(apps_).size(), 2u) << "the previous bundle waits beside the new one";
      // One call, with the final path: the hook is not told about the folder the archive was
      // unpacked in.
      EXPECT_EQ(touched_, std::vector<fs::path>{bundle_});
      ASSERT_EQ(probed_.size(), 1u);
      EXPECT_EQ(probed_[0].filename(), "corvane-portal");
      EXPECT_NE(probed_[0].parent_path(), bundle_) << "checked before the swap";

      if (keep_new) {
        update.finish();
        EXPECT_EQ(read_text(bundle_ / "corvane-portal"), "new executable");
        EXPECT_EQ(names_in(apps_), std::set<std::string>{"Corvane Portal"});
        // Put the old one back for the next round.
        fs::remove_all(bundle_);
        test::write_marked_bundle(bundle_, "0.1.1", "old executable");
      } else {
        ASSERT_TRUE(update.roll_back());
        expect_old_bundle_intact();
        EXPECT_FALSE(update.roll_back()) << "settled once";
      }
    }
  }
}

TEST_F(Installer, RefusesNewBundlesThatFailTheChecks) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> archive;
    // Rows that leave this out get the answer a proper 0.1.2 would give, so the archive is what
    // has to get them refused. The last three rows turn it round: a complete archive and a wrong
    // or missing answer.
    std::optional<std::string> probe = "Corvane Portal 0.1.2\n";
  } cases[] = {
      {"no marker", make_archive({{Entry::File, "b/corvane-portal", "new", 0755}})},
      {"marker for another app",
       release_archive("0.1.2", {}, test::marker_text("0.1.2", {"corvane-portal"}, "org.other"))},
      {"marker for another version", release_archive("0.1.3")},
      {"executable missing",
       make_archive({{Entry::File, "b/corvane-portal.bundle", test::marker_text("0.1.2")}})},
      {"executable not executable",
       make_archive({{Entry::File, "b/corvane-portal.bundle", test::marker_text("0.1.2")},
                     {Entry::File, "b/corvane-portal", "new", 0644}})},
      {"executable is a link",
       make_archive({{Entry::File, "b/corvane-portal.bundle", test::marker_text("0.1.2")},
                     {Entry::File, "b/real", "new", 0755},
                     {Entry::Symlink, "b/corvane-portal", "real"}})},
      {"a file the marker does not list", release_archive("0.1.2", {{Entry::File, "b/extra.sh", "x", 0755}})},
      {"executable elsewhere", make_archive({{Entry::File, "b/corvane-portal.bundle",
                                              test::marker_text("0.1.2", {"bin/corvane-portal"})},
                                             {Entry::File, "b/bin/corvane-portal", "new", 0755}})},
      {"--version fails", release_archive(), std::nullopt},
      {"--version names another version", release_archive(), "Corvane Portal 0.1.1\n"},
      {"--version names another app", release_archive(), "Other 0.1.2\n"},
  };
  for (const auto& c : cases) {
    touched_.clear();
    // Set for each row, since a row with nullopt would otherwise leave a failing probe to the next
    // one.
    probe_output = c.probe;
    const auto r = install_bundle(c.archive, bundle_, "0.1.2", options());
    EXPECT_FALSE(r) << c.name;
    expect_old_bundle_intact();
    // An untouched bundle path shows that the refusal came before the swap, not after a swap that
    // was undone.
    EXPECT_TRUE(touched_.empty()) << c.name;
  }
}

TEST_F(Installer, NeverReplacesAFolderThatIsNotOnlyOurBundle) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string kept;  // a file that must survive, byte for byte
  } cases[] = {
      {"no marker", [&] { fs::remove(bundle_ / "corvane-portal.bundle"); }, "corvane-portal"},
      {"another app's marker",
       [&] {
         test::write_bytes(bundle_ / "corvane-portal.bundle",
                           test::marker_text("0.1.1", {"corvane-portal"}, "org.other"));
       },
       "corvane-portal.bundle"},
      {"a foreign file beside the executable", [&] { test::write_bytes(bundle_ / "notes.txt", "mine"); },
       "notes.txt"},
      {"a foreign folder",
       [&] {
         fs::create_directories(bundle_ / "photos");
         test::write_bytes(bundle_ / "photos" / "a.jpg", "jpg");
       },
       "photos/a.jpg"},
  };
  for (const auto& c : cases) {
    // The row before has changed the bundle, so it is rebuilt first and `arrange` then spoils
    // exactly one thing in it.
    fs::remove_all(bundle_);
    test::write_marked_bundle(bundle_, "0.1.1", "old executable");
    c.arrange();
    // Read after `arrange`, because in one row the kept file is the foreign marker that `arrange`
    // has just written.
    const auto before = read_text(bundle_ / c.kept);
    const auto r = install_bundle(release_archive(), bundle_, "0.1.2", options());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(read_text(bundle_ / c.kept), before) << c.name;
    EXPECT_EQ(read_text(bundle_ / "corvane-portal"), "old executable") << c.name;
    EXPECT_EQ(names_in(apps_), std::set<std::string>{"Corvane Portal"}) << c.name;
    // `probed_` is not cleared between rows, so it stays empty only if no row so far got as far as
    // asking for a version.
    EXPECT_TRUE(probed_.empty()) << c.name << ": nothing was unpacked";
  }
}

TEST_F(Installer, RefusesArchivesThatReachOutside) {
  const auto outside = root_ / "outside";
  fs::create_directories(outside);
  // Absolute targets can be built only at run time, from wherever the temporary folder is.
  const std::string out = outside.string();
  const struct {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"dot-dot", {{Entry::File, "b/ok", "1"}, {Entry::File, "b/../../outside/evil", "x"}}},
      {"dot-dot inside", {{Entry::File, "b/ok", "1"}, {Entry::File, "b/lib/../../x", "x"}}},
      {"absolute", {{Entry::File, "b/ok", "1"}, {Entry::File, out + "/evil", "x"}}},
      {"symlink out, then a file through it",
       {{Entry::Symlink, "b/link", out}, {Entry::File, "b/link/evil", "x"}}},
      {"relative symlink out",
       {{Entry::Symlink, "b/up", "../../../outside"}, {Entry::File, "b/up/evil", "x"}}},
      {"relative symlink out alone", {{Entry::File, "b/ok", "1"}, {Entry::Symlink, "b/lib/up", "../../x"}}},
      {"symlink in, then a file through it",
       {{Entry::Dir, "b/real/", ""},
        {Entry::Symlink, "b/alias", "real"},
        {Entry::File, "b/alias/evil", "x"}}},
      {"file replacing a symlink", {{Entry::Symlink, "b/alias", "ok"}, {Entry::File, "b/alias", "x"}}},
      {"hard link out", {{Entry::File, "b/ok", "1"}, {Entry::Hardlink, "b/h", "b/../../outside/target"}}},
      {"hard link to an absolute path", {{Entry::Hardlink, "b/h", out + "/target"}}},
      {"fifo", {{Entry::File, "b/ok", "1"}, {Entry::Fifo, "b/pipe", ""}}},
  };
  // Gives the hard-link rows something real to reach, so a link made to it by mistake would work
  // instead of failing for want of a target.
  test::write_bytes(outside / "target", "outside file");
  for (const auto& c : cases) {
    touched_.clear();
    const auto r = install_bundle(release_archive("0.1.2", c.entries), bundle_, "0.1.2", options());
    EXPECT_FALSE(r) << c.name;
    expect_old_bundle_intact();
    // Names and content are both compared: a file written through a symbolic link would add a name
    // here, while writing through a hard link would change the text of `target`.
    EXPECT_EQ(names_in(outside), std::set<std::string>{"target"}) << c.name << ": wrote outside";
    EXPECT_EQ(read_text(outside / "target"), "outside file") << c.name;
    EXPECT_FALSE(fs::exists(root_ / "x")) << c.name;
    EXPECT_TRUE(touched_.empty()) << c.name;
  }
}

TEST_F(Installer, RefusesDataThatIsNoArchive) {
  for (const std::string& data : {std::string(), std::string("not an archive at all")}) {
    const std::vector<std::uint8_t> bytes(data.begin(), data.end());
    EXPECT_FALSE(install_bundle(bytes, bundle_, "0.1.2", options()));
    expect_old_bundle_intact();
  }
  // Half of a real archive still begins like a proper one, so this gets further than the two
  // inputs above and fails because the compressed stream ends early.
  auto truncated = release_archive("0.1.2", {{Entry::File, "b/big", std::string(100000, 'z')}});
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(install_bundle(truncated, bundle_, "0.1.2", options()));
  expect_old_bundle_intact();
}

TEST_F(Installer, RefusesAMissingBundle) {
  EXPECT_FALSE(install_bundle(release_archive(), apps_ / "missing", "0.1.2", options()));
  EXPECT_FALSE(install_bundle(release_archive(), fs::path("relative/bundle"), "0.1.2", options()));
}

TEST_F(Installer, FailedFinalRenamePutsTheOldBundleBack) {
  FailingFileSystem seam;
  seam.can_exchange = false;
  // Only rename number 2 is refused. Number 3 goes through, which is what allows the old bundle to
  // return; compare `fail_from_rename`, which blocks that too.
  seam.fail_rename = 2;  // 1: current bundle aside, 2: new bundle into place
  const auto r = install_bundle(release_archive(), bundle_, "0.1.2", options(&seam));
  ASSERT_FALSE(r);
  EXPECT_EQ(seam.renames, 3) << "the third rename puts the old bundle back";
  expect_old_bundle_intact();
  EXPECT_TRUE(touched_.empty());
}

TEST_F(Installer, PermissionErrorFailsWithoutTouchingTheBundle) {
  // The first step that changes anything is refused in both rounds: the exchange where it is
  // supported, otherwise the rename that moves the current bundle aside. In the exchange round the
  // first rename is set to fail too, so falling back to renames would not help.
  for (const bool exchange : {true, false}) {
    FailingFileSystem seam;
    seam.can_exchange = exchange;
    seam.fail_exchange = exchange;
    seam.fail_rename = 1;
    seam.error = std::errc::permission_denied;
    const auto r = install_bundle(release_archive(), bundle_, "0.1.2", options(&seam));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("permission"), std::string::npos) << r.error();
    expect_old_bundle_intact();
  }
}

TEST_F(Installer, KeepsTheOldBundleWhenItCannotBePutBack) {
  FailingFileSystem seam;
  seam.can_exchange = false;
  // Rename 1 moves the old bundle aside; rename 2, the new bundle into place, fails, and so does
  // rename 3, which should bring the old one back. The old bundle is then left in the holding
  // folder.
  seam.fail_from_rename = 2;
  const auto r = install_bundle(release_archive(), bundle_, "0.1.2", options(&seam));
  ASSERT_FALSE(r);
  // The only copy of the old bundle must survive the clean-up, and the error says where.
  bool found = false;
  // The holding folder's full name is not known beforehand, so all of `apps_` is searched for the
  // one with the held bundle in it.
  for (const auto& e : fs::directory_iterator(apps_)) {
    const auto held = e.path() / kHeldAsideName;
    if (fs::exists(held / "corvane-portal")) {
      found = true;
      EXPECT_EQ(read_text(held / "corvane-portal"), "old executable");
      EXPECT_NE(r.error().find(held.string()), std::string::npos) << r.error();
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(Installer, ASecondConcurrentInstallationFailsAtOnce) {
  // The first installation blocks inside its swap until released.
  class BlockingFileSystem final : public system::LocalFileSystem {
   public:
    // Stops the installer at the point where its new bundle is ready but not yet in place. The
    // wait gives up the mutex while it sleeps, so the test thread can see `entered` and later set
    // `released`.
    std::error_code exchange(const fs::path& a, const fs::path& b) override {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return LocalFileSystem::exchange(a, b);
    }
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  } blocking;

  const auto archive = release_archive();
  // Needs some value before the thread assigns the real one. It is read again only after join(),
  // so no lock is needed.
  Result<std::unique_ptr<InstalledUpdate>> first = fail("not run");
  auto o = options();
  o.file_system = &blocking;
  std::thread t([&] { first = install_bundle(archive, bundle_, "0.1.2", o); });
  {
    std::unique_lock lock(blocking.m);
    // Without this wait the second installation could start first and be the one that succeeds.
    blocking.cv.wait(lock, [&] { return blocking.entered; });
  }
  // Runs on the test thread while the first is still held. An installation that queued behind the
  // first instead of failing would hang here, since the release comes only afterwards.
  const auto second = install_bundle(archive, bundle_, "0.1.2", options());
  {
    // The flag is set under the mutex so that the waiting thread cannot miss the change between
    // testing its condition and going to sleep.
    std::lock_guard lock(blocking.m);
    blocking.released = true;
  }
  blocking.cv.notify_all();
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole program.
  t.join();
  ASSERT_FALSE(second);
  // Compared with the constant, because a second installation that failed for some other reason
  // would otherwise pass too.
  EXPECT_EQ(second.error(), kInstallBusyError);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_text(bundle_ / "corvane-portal"), "new executable");
  (*first)->finish();
}

TEST_F(Installer, SweepRemovesOnlyOurOwnLeftovers) {
  // Working folders are named from a dot, the bundle's own name, `.update-` or `.previous-`, and
  // six characters. Each foreign name below departs from that form or is not a real folder.
  const std::string name = ".Corvane Portal";
  // Both leftovers have a file inside, so removing them takes a recursive delete.
  for (const auto* leftover : {".update-a1B2c3", ".previous-Zz9yX8"}) {
    fs::create_directories(apps_ / (name + leftover) / "current_app");
    test::write_bytes(apps_ / (name + leftover) / "current_app" / "corvane-portal", "old");
  }
  const std::set<std::string> foreign{
      name + ".update-toolong1",       // not mkdtemp's six characters
      name + ".previous-abc",          // too short
      ".Other App.update-a1B2c3",      // beside us, but another bundle's name
      "Corvane Portal.update-a1B2c3",  // not hidden: not a name we make
      name + ".update-fileXX",         // a file, not a folder
      name + ".update-linkXX",         // a link to a folder elsewhere
  };
  // The link points at `root_`, which contains `apps_` and the bundle. A sweep that followed it
  // would delete the whole set-up, and the checks below would notice.
  for (const auto& f : foreign) {
    if (f.ends_with("fileXX"))
      test::write_bytes(apps_ / f, "file");
    else if (f.ends_with("linkXX"))
      fs::create_directory_symlink(root_, apps_ / f);
    else
      fs::create_directories(apps_ / f / "keep");
  }
  sweep_install_leftovers(bundle_);
  // Everything foreign plus the bundle: an exact match shows both that the two leftovers went and
  // that nothing else did.
  auto expected = foreign;
  expected.insert("Corvane Portal");
  EXPECT_EQ(names_in(apps_), expected);
  EXPECT_TRUE(fs::exists(root_ / "apps")) << "the link's target is untouched";
  EXPECT_EQ(read_text(bundle_ / "corvane-portal"), "old executable");
}

// Holds an exclusive lock on `folder` from another process until destroyed, as an update
// under way in another instance of the app does.
class ClaimInAnotherProcess {
 public:
  // Two pipes join parent and child. Through `ready` the child reports whether it got the lock, so
  // the constructor returns only once that is settled; `hold` keeps the child alive. If a pipe
  // cannot be made, no child is started and held() is false.
  explicit ClaimInAnotherProcess(const fs::path& folder) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    // The child must close its own copy of the write end of `hold`. With that copy open its read
    // would never see the end of the pipe, and release() would wait for ever. It leaves by _exit
    // so that the copied test program runs no clean-up of its own.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // The lock goes with this descriptor, which is never closed by hand: the end of the child
      // frees it.
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(hold[0], &c, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char ok = 'n';
    // If the child ends without writing, read gives 0 bytes and the lock counts as not held.
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~ClaimInAnotherProcess() { release(); }
  ClaimInAnotherProcess(const ClaimInAnotherProcess&) = delete;
  ClaimInAnotherProcess& operator=(const ClaimInAnotherProcess&) = delete;
  bool held() const { return held_; }
  // Closing the pipe comes first, as that is what lets the child end; waiting first would never
  // return. Once waitpid is back the lock is free. Both fields are then reset, so the destructor
  // does nothing after an explicit call.
  void release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool held_ = false;
};

TEST_F(Installer, TheSweepLeavesWhatAnUpdateStillHolds) {
  for (const bool can_exchange : {true, false}) {
    SCOPED_TRACE(can_exchange ? "exchanged" : "moved by two renames");
    // The name `fs` does not get in the way of `fs::path` below: before `::` the language looks
    // only for namespaces, types and templates, not variables.
    FailingFileSystem fs;
    fs.can_exchange = can_exchange;
    auto pending = install_bundle(release_archive(), bundle_, "0.1.2", options(&fs));
    ASSERT_TRUE(pending) << pending.error();
    // Taken while the update is pending, so it includes the holding folder under the name chosen
    // for this round.
    const auto holder = names_in(apps_);
    ASSERT_EQ(holder.size(), 2u) << "the bundle and the folder keeping the previous one";

    // Both names have the form the sweep looks for and both folders have the same content. Only
    // the lock on the second tells them apart.
    const fs::path leftover = apps_ / ".Corvane Portal.update-a1B2c3";
    const fs::path elsewhere = apps_ / ".Corvane Portal.previous-Qq1Ww2";
    fs::create_directories(leftover / "current_app");
    fs::create_directories(elsewhere / "current_app");
    ClaimInAnotherProcess other(elsewhere);
    // Without the lock the sweep would be right to delete `elsewhere`, and the check below would
    // blame the wrong thing.
    ASSERT_TRUE(other.held());

    sweep_install_leftovers(bundle_);
    auto expected = holder;
    expected.insert(elsewhere.filename().string());
    EXPECT_EQ(names_in(apps_), expected) << "only the true leftover goes";

    // Put back, the held folder is gone; once the other process lets go, so is its folder.
    ASSERT_TRUE((*pending)->roll_back());
    // Returns only after the other process has ended, so the next sweep finds the lock free.
    other.release();
    sweep_install_leftovers(bundle_);
    expect_old_bundle_intact();
  }
}

// Whether another process (a sweep of another instance) could take `folder` right now.
bool claimable_from_another_process(const fs::path& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // LOCK_NB makes the attempt fail at once instead of waiting for the holder. The answer travels
    // back as the exit status, 0 for a lock gained, and a lock gained ends with the child, so
    // asking leaves nothing claimed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Installer, ThePreviousBundleIsClaimedFromTheMomentOfTheExchange) {
  // Right after the exchange the previous bundle sits under a leftover's name: a sweep that
  // could take it then would delete the only copy a roll-back needs.
  class LookingFileSystem final : public system::LocalFileSystem {
   public:
    std::error_code exchange(const fs::path& a, const fs::path& b) override {
      const auto done = LocalFileSystem::exchange(a, b);
      // A false error code means success. The question is asked before the installer gets control
      // back, so a claim made only after the exchange returned would come too late and be recorded
      // as true.
      if (!done) free_after_exchange.push_back(claimable_from_another_process(a));
      return done;
    }
    std::vector<bool> free_after_exchange;
  } looking;
  auto o = options();
  o.file_system = &looking;
  auto pending = install_bundle(release_archive(), bundle_, "0.1.2", o);
  ASSERT_TRUE(pending) << pending.error();
  // Exactly one entry is expected: an installation that had gone by renames would leave the list
  // empty and fail here as well.
  ASSERT_EQ(looking.free_after_exchange, std::vector<bool>{false});
  ASSERT_TRUE((*pending)->roll_back());
  expect_old_bundle_intact();
}

TEST(VersionProbe, RunsTheExecutableWithVersionAndReadsItsOutput) {
  TempDir dir;
  const auto script = [&](const std::string& name, const std::string& body) {
    const auto p = dir.path() / name;
    test::write_bytes(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, static_cast<fs::perms>(0755));
    return p;
  };
  // The script prints only when its sole argument is `--version`. With anything else its last test
  // fails, and so does the script.
  const auto ok = run_version_probe(
      script("ok", R"([ "$1" = --version ] && [ $# -eq 1 ] && echo "Corvane Portal 9.9.9")"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "Corvane Portal 9.9.9\n");
  // The printed line is right, but the exit status 1 outweighs it.
  EXPECT_FALSE(run_version_probe(script("fails", "echo Corvane Portal 9.9.9; exit 1")));
  // The script ends by a signal, so there is no exit status at all.
  EXPECT_FALSE(run_version_probe(script("killed", "kill -9 $$")));
  EXPECT_FALSE(run_version_probe(dir.path() / "missing"));
  // version_line gives no line end, while the probe hands back the output with its newline; the
  // two cannot be compared as they stand.
  EXPECT_EQ(version_line("0.1.2"), "Corvane Portal 0.1.2");
}

// Whether process `pid` has ended (a zombie counts), waiting up to 30 s for it.
bool process_gone(pid_t pid) {
  // The steady clock is not moved when the system time is set, so the 30 s stay 30 s.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (!stat || close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(VersionProbe, OneDeadlineForTheWholeProbeThenItsGroupIsKilled) {
  TempDir dir;
  const auto left = dir.path() / "left";
  const struct {
    const char* name;
    std::string body;  // `$L` names a file for the pid of what it leaves running
    // In the first two rows the expected line is printed but the script stays in `wait` for up to
    // 600 s, so neither the right output nor a closed output may count as finished; after 1 s the
    // probe must give up.
    std::chrono::milliseconds limit;
    bool succeeds;
  } cases[] = {
      {"prints, closes its output and lingers",
       "echo 'Corvane Portal 9.9.9'; exec >&-; sleep 600 & echo $! > \"$L\"; wait", std::chrono::seconds(1),
       false},
      {"prints and never exits", "echo 'Corvane Portal 9.9.9'; sleep 600 & echo $! > \"$L\"; wait",
       std::chrono::seconds(1), false},
      // Far within its time: only a probe that waited for the pipe to close would run it out.
      {"exits, leaving something that holds its output",
       "sleep 600 & echo $! > \"$L\"; echo 'Corvane Portal 9.9.9'", std::chrono::seconds(120), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the process number from the row before could be taken for this row's.
    fs::remove(left);
    const auto p = dir.path() / "probe";
    // `L` is assigned ahead of the row's body, with the path quoted for the shell.
    test::write_bytes(p, "#!/bin/sh\nL=" + test::quote(left) + "\n" + c.body + "\n");
    fs::permissions(p, static_cast<fs::perms>(0755));
    const auto printed = run_version_probe_within(p, c.limit);
    EXPECT_EQ(printed.has_value(), c.succeeds) << (printed ? *printed : printed.error());
    if (printed) {
      EXPECT_EQ(*printed, "Corvane Portal 9.9.9\n");
    } else {
      EXPECT_EQ(printed.error(), "`--version` did not finish in time");
    }
    ASSERT_TRUE(fs::exists(left)) << "the script did not start what it leaves behind";
    // stoi stops at the newline that `echo` writes after the number.
    const pid_t leftover = std::stoi(read_text(left));
    // Asked in the successful row too: the `sleep` left running there must go even though the
    // probe itself ended well.
    EXPECT_TRUE(process_gone(leftover)) << "what the probe started outlived it";
  }
}

TEST(ArchivePaths, FirstComponentIsDropped) {
  // The first component goes whatever it is, a dot included: "./b/x" becomes "b/x", whereas in
  // "b/./x" the top is `b` and the later dot is dropped, leaving "x". A ".." is refused wherever
  // it appears, even in "b/x/..", which would not leave the bundle.
  const struct {
    const char* in;
    const char* out;  // "" = the top folder itself, nullptr = refused
  } cases[] = {
      {"Corvane Portal/corvane-portal", "corvane-portal"},
      {"b/lib/x.so", "lib/x.so"},
      {"b", ""},
      {"b/", ""},
      {"./", ""},
      {"./x", "x"},
      {"./b/x", "b/x"},
      {"b/./x", "x"},
      {"b//x/", "x"},
      {"/b/x", nullptr},
      {"../x", nullptr},
      {"b/../x", nullptr},
      {"b/x/..", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = entry_path_in_bundle(c.in);
    if (!c.out) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    // Acceptance and having a path are separate: the top folder is accepted but has no path of its
    // own. value_or turns that into an empty path, which the table writes as "".
    EXPECT_EQ(r->value_or(fs::path()).string(), c.out) << c.in;
  }
}

TEST(ArchivePaths, LinkTargets) {
  EXPECT_TRUE(link_target_stays_inside("lib/libx.so", "libx.so.1"));
  // The link is in lib/a, so two steps up reach the bundle root and `top` is inside. The three
  // steps in the refused case below go one too far.
  EXPECT_TRUE(link_target_stays_inside("lib/a/b", "../../top"));
  EXPECT_TRUE(link_target_stays_inside("x", "./lib/../lib/y"));
  EXPECT_FALSE(link_target_stays_inside("x", "../x"));
  EXPECT_FALSE(link_target_stays_inside("lib/a/b", "../../../x"));
  EXPECT_FALSE(link_target_stays_inside("lib/x", "/etc/passwd"));
  EXPECT_FALSE(link_target_stays_inside("lib/x", ""));
  // From lib: `y` leads to lib/y, then the steps up give lib, the root, and a place outside it.
  EXPECT_FALSE(link_target_stays_inside("lib/x", "y/../../.."));
  // Through links made before: "up" stands for the bundle root, so this climbs out.
  const LinkTable chain{{"b/up", ".."}};
  // As plain text the target looks harmless, four names down and one up. Resolved, b/up is the
  // root, the next b/up is the root again, and the final ".." leaves it.
  EXPECT_FALSE(link_target_stays_inside("l", "b/up/b/up/..", chain));
  EXPECT_TRUE(link_target_stays_inside("l", "b/up/b", chain));
  EXPECT_FALSE(link_target_stays_inside("l", "loop/x", {{"loop", "loop"}})) << "a loop is refused";
  // A relative target is refused too when a link on its way is absolute.
  EXPECT_FALSE(link_target_stays_inside("l", "abs/x", {{"abs", "/etc"}}));
}

// Extraction on its own, of archives built entry by entry.
class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    into_ = root_ / "into";
    fs::create_directories(into_);
  }
  // Empties the target folder first. Rows can then reuse the same names, and a look into `into_`
  // shows only what the latest call unpacked.
  Result<ExtractedBundle> extract(const std::vector<Entry>& entries, const UnpackLimits& limits = {}) {
    fs::remove_all(into_);
    fs::create_directories(into_);
    return extract_bundle_archive(make_archive(entries), into_, limits);
  }
  TempDir dir_;
  fs::path root_, into_;
};

// Second row, traced: when `l` is made, `x` is no link yet and "x/.." is the root. The later link
// from `x` to "." makes `x` the root itself, so "x/.." is now outside. Checking each link only as
// it is made would miss this. In the accepted row "d/up" is the root, so `l` ends at `f`.
TEST_F(Extraction, LinksMustResolveInsideThroughEveryLinkBeforeAndAfter) {
  const struct {
    const char* name;
    std::vector<Entry> entries;
    bool accepted;
  } cases[] = {
      {"chain out through an earlier link",
       {{Entry::Dir, "b/b/", ""}, {Entry::Symlink, "b/b/up", ".."}, {Entry::Symlink, "b/l", "b/up/b/up/.."}},
       false},
      {"made to leave by a later link",
       {{Entry::Symlink, "b/l", "x/.."}, {Entry::Symlink, "b/x", "."}},
       false},
      {"a loop", {{Entry::Symlink, "b/a", "c/x"}, {Entry::Symlink, "b/c", "a"}}, false},
      {"chain that stays inside",
       {{Entry::Dir, "b/d/", ""},
        {Entry::Symlink, "b/d/up", ".."},
        {Entry::File, "b/f", "f"},
        {Entry::Symlink, "b/l", "d/up/f"}},
       true},
  };
  for (const auto& c : cases) {
    const auto r = extract(c.entries);
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name << (r ? "" : ": " + r.error());
  }
}

TEST_F(Extraction, HardLinksOnlyToFilesUnpackedBefore) {
  const struct {
    const char* name;
    std::vector<Entry> entries;
    bool accepted;
  } cases[] = {
      {"to a file before", {{Entry::File, "b/f", "data"}, {Entry::Hardlink, "b/h", "b/f"}}, true},
      {"to a folder", {{Entry::Dir, "b/d/", ""}, {Entry::Hardlink, "b/h", "b/d"}}, false},
      {"to a symbolic link",
       {{Entry::File, "b/f", "data"}, {Entry::Symlink, "b/s", "f"}, {Entry::Hardlink, "b/h", "b/s"}},
       false},
      {"to a file that comes later", {{Entry::Hardlink, "b/h", "b/f"}, {Entry::File, "b/f", "data"}}, false},
      {"to the top folder", {{Entry::Hardlink, "b/h", "b"}}, false},
      {"to a file outside that exists", {{Entry::Hardlink, "b/h", "../outside"}}, false},
  };
  // Seen from `into_`, "../outside" is this very file, so that row cannot fail merely because its
  // target is missing.
  test::write_bytes(root_ / "outside", "outside");
  for (const auto& c : cases) {
    const auto r = extract(c.entries);
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name << (r ? "" : ": " + r.error());
  }
  // Still one name: no row linked to the file, not even one that made the link and reported an
  // error afterwards.
  EXPECT_EQ(fs::hard_link_count(root_ / "outside"), 1u);
  // Extracted afresh because the refused rows have emptied the folder. A count of 2 shows that `h`
  // and `f` are one file and not two copies.
  ASSERT_TRUE(extract({{Entry::File, "b/f", "data"}, {Entry::Hardlink, "b/h", "b/f"}}));
  EXPECT_EQ(read_text(into_ / "h"), "data");
  EXPECT_EQ(fs::hard_link_count(into_ / "f"), 2u);
}

TEST_F(Extraction, ModesLoseGroupAndOtherWriteAndSetIdBits) {
  // The expected modes come from keeping only the bits of 0755: 07777, 0777, 06777 and 01755 all
  // become 0755, while 0640 has nothing to lose and stays.
  const auto r = extract({{Entry::Dir, "b/", "", 07777},
                          {Entry::Dir, "b/d/", "", 0777},
                          {Entry::File, "b/suid", "x", 06777},
                          {Entry::File, "b/plain", "x", 0640},
                          {Entry::File, "b/sticky", "x", 01755}});
  ASSERT_TRUE(r) << r.error();
  // The top folder's entry stands for `into_` itself, and its mode comes back in the result for
  // the caller to use.
  ASSERT_TRUE(r->top_folder_mode);
  EXPECT_EQ(*r->top_folder_mode, 0755u);
  // Masked with 07777 rather than 0777, so that a set-id or sticky bit left on would show.
  const auto mode = [&](const char* name) {
    struct stat st{};
    ::lstat((into_ / name).c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("d"), 0755u);
  EXPECT_EQ(mode("suid"), 0755u);
  EXPECT_EQ(mode("plain"), 0640u);
  EXPECT_EQ(mode("sticky"), 0755u);
}

// Both limits are inclusive and count across the whole archive: 600 + 400 = 1000 bytes pass and
// 600 + 401 do not. The top folder counts as an entry, so with four files it makes the five
// allowed and a fifth file is one too many.
TEST_F(Extraction, CapsWhatUnpackingWrites) {
  UnpackLimits limits;
  limits.max_bytes = 1000;
  limits.max_entries = 5;
  const struct {
    const char* name;
    std::vector<Entry> entries;
    bool accepted;
  } cases[] = {
      {"exactly the byte limit",
       {{Entry::File, "b/a", std::string(600, 'a')}, {Entry::File, "b/b", std::string(400, 'b')}},
       true},
      {"one file over", {{Entry::File, "b/a", std::string(1001, 'a')}}, false},
      {"small files adding up",
       {{Entry::File, "b/a", std::string(600, 'a')}, {Entry::File, "b/b", std::string(401, 'b')}},
       false},
      {"exactly the entry limit",
       {{Entry::Dir, "b/", ""},
        {Entry::File, "b/1", ""},
        {Entry::File, "b/2", ""},
        {Entry::File, "b/3", ""},
        {Entry::File, "b/4", ""}},
       true},
      {"one entry over",
       {{Entry::Dir, "b/", ""},
        {Entry::File, "b/1", ""},
        {Entry::File, "b/2", ""},
        {Entry::File, "b/3", ""},
        {Entry::File, "b/4", ""},
        {Entry::File, "b/5", ""}},
       false},
  };
  for (const auto& c : cases) {
    const auto r = extract(c.entries, limits);
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name << (r ? "" : ": " + r.error());
  }
  // A highly compressible archive: a few KiB that would unpack to 4 MiB.
  limits.max_entries = 100;
  // 1 MiB against a body of 4 MiB, with the entry limit raised well clear, so only the byte limit
  // can refuse this one.
  limits.max_bytes = 1 << 20;
  const std::vector<Entry> bomb{{Entry::File, "b/zeros", std::string(4 << 20, '\0')}};
  // Confirms the premise: the compressed size gives no hint of the unpacked size, so a look at the
  // archive's length would not help.
  EXPECT_LT(make_archive(bomb).size(), 64u * 1024);
  EXPECT_FALSE(extract(bomb, limits));
  EXPECT_FALSE(fs::exists(into_ / "zeros")) << "refused before writing";
}

// The first entry settles the top folder, and every later one must share it. "./b/y" has "." as
// its top and so does not belong with "b/x", although both spell a folder `b`.
TEST_F(Extraction, OnlyTheOneTopFolder) {
  UnpackLimits limits;
  limits.max_bytes = 1 << 20;
  // Beside the folder, 4 MiB of zeros that a 1 MiB cap must not let through uncounted.
  const std::string big(4 << 20, '\0');
  const struct {
    const char* name;
    std::vector<Entry> entries;
    bool accepted;
  } cases[] = {
      {"one top folder", {{Entry::Dir, "b/", ""}, {Entry::File, "b/x", "x"}}, true},
      {"no entry for the top folder", {{Entry::File, "b/x", "x"}, {Entry::File, "b/d/y", "y"}}, true},
      {"the top folder as '.'", {{Entry::Dir, "./", ""}, {Entry::File, "./x", "x"}}, true},
      {"a big file beside the folder", {{Entry::File, "b/x", "x"}, {Entry::File, "README", big}}, false},
      {"a file before the folder", {{Entry::File, "README", "r"}, {Entry::File, "b/x", "x"}}, false},
      {"a second top folder", {{Entry::File, "b/x", "x"}, {Entry::File, "c/y", "y"}}, false},
      {"'./b' beside 'b'", {{Entry::File, "b/x", "x"}, {Entry::File, "./b/y", "y"}}, false},
      {"the top entry is a file", {{Entry::File, "b", "not a folder"}, {Entry::File, "b/x", "x"}}, false},
      {"the top entry is a link", {{Entry::Symlink, "b", "/tmp"}, {Entry::File, "b/x", "x"}}, false},
      {"a hard link through another top folder",
       {{Entry::File, "b/f", "f"}, {Entry::Hardlink, "b/h", "c/f"}},
       false},
  };
  for (const auto& c : cases) {
    const auto r = extract(c.entries, limits);
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name << (r ? "" : ": " + r.error());
  }
  // Run again without the limits, since extract() empties the folder each time and the rows above
  // have left nothing of this case to look at.
  EXPECT_FALSE(extract({{Entry::File, "b/x", "x"}, {Entry::File, "c/y", "y"}}));
  EXPECT_FALSE(fs::exists(into_ / "y")) << "nothing of a second folder is unpacked";
}

TEST_F(Extraction, FoldersTheArchiveDoesNotListAre0755WhateverTheUmask) {
  // With mkdir alone the mask would show: asking for 0755 gives 0755 under 0000 and 0002 but 0700
  // under 0077, so the mode has to be set explicitly. Note that `sub` gets 0755 even below a
  // folder listed as 0750.
  for (const mode_t mask : {0000, 0002, 0077}) {
    // Restored straight after the extraction, before any ASSERT can leave the test with the mask
    // still changed.
    const mode_t before = ::umask(mask);
    const auto r = extract({{Entry::File, "b/lib/deep/f", "x"},
                            {Entry::Dir, "b/listed/", "", 0750},
                            {Entry::File, "b/listed/sub/g", "y"}});
    ::umask(before);
    ASSERT_TRUE(r) << r.error();
    const auto mode = [&](const char* name) {
      struct stat st{};
      EXPECT_EQ(::lstat((into_ / name).c_str(), &st), 0) << name;
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode("lib"), 0755u) << "umask " << std::oct << mask;
    EXPECT_EQ(mode("lib/deep"), 0755u) << "umask " << std::oct << mask;
    EXPECT_EQ(mode("listed"), 0750u) << "a listed folder keeps its mode; umask " << std::oct << mask;
    EXPECT_EQ(mode("listed/sub"), 0755u) << "umask " << std::oct << mask;
  }
}

TEST(BundleMarker, ParsesAndRefuses) {
  // One input for all that is tolerated: a comment line, a Windows line end that must not become
  // part of "a.b", and the key `later`, which is unknown and skipped. The files keep the order
  // they are listed in.
  const auto good =
      parse_bundle_marker("# c\napp=a.b\r\nversion=0.1.2\nexecutable=x\nfile=x\nfile=lib/m.so\nlater=1\n");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->app, "a.b");
  EXPECT_EQ(good->version, "0.1.2");
  EXPECT_EQ(good->files, (std::vector<std::string>{"x", "lib/m.so"}));
  for (const char* bad : {
           "version=1\nexecutable=x\nfile=x\n",                 // no app
           "app=a\nexecutable=x\nfile=x\n",                     // no version
           "app=a\nversion=1\nfile=x\n",                        // no executable
           "app=a\nversion=1\nexecutable=x\nfile=y\n",          // executable not listed
           "app=a\napp=b\nversion=1\nexecutable=x\nfile=x\n",   // twice
           "app=a\nversion=1\nexecutable=x\nfile=x\nfile=x\n",  // file twice
           "app=a\nversion=1\nexecutable=x\nfile=x\nfile=../y\n",
           "app=a\nversion=1\nexecutable=x\nfile=x\nfile=/etc/passwd\n",
           "app=a\nversion=1\nexecutable=x\nfile=x\nfile=a//b\n",
           "app=a\nversion=1\nexecutable=x\nfile=x\nfile=corvane-portal.bundle\n",
           "app=a\nversion=1\nexecutable=x\nfile=x\nno equals sign\n",
       })
    EXPECT_FALSE(parse_bundle_marker(bad)) << bad;
}

TEST(BundleMarker, KindOfPackage) {
  // Has no `kind` line, which must read as "folder". The rows add one after or before this text,
  // as its place does not matter, but a second one is refused even when it repeats the same value.
  const std::string head = "app=a.b\nversion=0.1.2\nexecutable=x\nfile=x\n";
  const struct {
    std::string text;
    const char* kind;  // nullptr: refused
    bool package_managed;
  } cases[] = {
      {head, "folder", false},
      {head + "kind=folder\n", "folder", false},
      {head + "kind=deb\n", "deb", true},
      {"kind=deb\r\n" + head, "deb", true},
      {head + "kind=\n", nullptr, false},
      {head + "kind=deb\nkind=deb\n", nullptr, false},
      {head + "kind=deb\nkind=folder\n", nullptr, false},
      {head + "kind=../deb\n", nullptr, false},
      {head + "kind=Deb\n", nullptr, false},
  };
  for (const auto& c : cases) {
    const auto marker = parse_bundle_marker(c.text);
    if (!c.kind) {
      EXPECT_FALSE(marker) << c.text;
      continue;
    }
    ASSERT_TRUE(marker) << c.text << marker.error();
    EXPECT_EQ(marker->kind, c.kind) << c.text;
    EXPECT_EQ(is_package_managed(*marker), c.package_managed) << c.text;
  }
}

TEST(BundleMarker, RecognisesOnlyTheExecutablesOwnMarkedFolder) {
  TempDir dir;
  const auto root = fs::canonical(dir.path());
  test::write_marked_bundle(root / "bundle", "0.1.1", "exe");
  // Three things must agree: the app id, the executable's name and a marker in the same folder.
  // The cases that follow break one at a time.
  EXPECT_EQ(recognised_bundle(root / "bundle" / "corvane-portal", "com.marrowbycorvane.portal").value(),
            root / "bundle");
  EXPECT_FALSE(recognised_bundle(root / "bundle" / "corvane-portal", "org.other"));
  EXPECT_FALSE(recognised_bundle(root / "bundle" / "other-name", "com.marrowbycorvane.portal"));
  // A plain folder, even one below a marked folder, is no bundle.
  fs::create_directories(root / "bundle" / "bin");
  EXPECT_FALSE(recognised_bundle(root / "bundle" / "bin" / "corvane-portal", "com.marrowbycorvane.portal"));
  fs::create_directories(root / "downloads");
  const auto why = recognised_bundle(root / "downloads" / "corvane-portal", "com.marrowbycorvane.portal");
  ASSERT_FALSE(why);
  // The message has to name the marker file, so that a reader can tell what the folder lacks.
  EXPECT_NE(why.error().find("corvane-portal.bundle"), std::string::npos) << why.error();
  // A marker that is a link is not trusted.
  fs::create_directories(root / "linked");
  fs::create_symlink(root / "bundle" / "corvane-portal.bundle", root / "linked" / "corvane-portal.bundle");
  EXPECT_FALSE(recognised_bundle(root / "linked" / "corvane-portal", "com.marrowbycorvane.portal"));
}

TEST(InstalledVersion, WhatThePackageManagerLeftInTheBundle) {
  TempDir dir;
  const auto root = fs::canonical(dir.path());
  const std::string app = "com.marrowbycorvane.portal";
  // Makes a probe that always gives the same answer. The version is captured by value because the
  // returned function is called long after this parameter is gone.
  const auto answering = [](std::string version) {
    return [version](const fs::path&) -> Result<std::string> { return "Corvane Portal " + version + "\n"; };
  };
  // The version in use is taken to be 0.1.1. Same and Changed both need the marker and the
  // executable to agree with each other; a disagreement or a failing probe is Unsettled. An
  // executable without its marker is Unsettled too, while a folder with neither is Gone.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> lay_out;
    VersionProbe probe;
    InstalledState::Kind kind;
    // Filled in only for Changed, as the version now installed.
    const char* version;
  } cases[] = {
      {"unchanged", [](const fs::path& b) { test::write_marked_bundle(b, "0.1.1", "old"); },
       answering("0.1.1"), InstalledState::Same, ""},
      {"upgraded", [](const fs::path& b) { test::write_marked_bundle(b, "0.1.2", "new"); },
       answering("0.1.2"), InstalledState::Changed, "0.1.2"},
      {"downgraded", [](const fs::path& b) { test::write_marked_bundle(b, "0.1.0", "older"); },
       answering("0.1.0"), InstalledState::Changed, "0.1.0"},
      {"still unpacking",
       [](const fs::path& b) {
         test::write_marked_bundle(b, "0.1.2", "new");
         // dpkg unpacks files under names ending in `.dpkg-new` before renaming them. Marker and
         // executable already agree on 0.1.2 here, so this name alone has to keep the state
         // Unsettled.
         test::write_bytes(b / "libcorvane-shell-gtk.so.dpkg-new", "half");
       },
       answering("0.1.2"), InstalledState::Unsettled, ""},
      {"marker ahead of the executable",
       [](const fs::path& b) { test::write_marked_bundle(b, "0.1.2", "old"); }, answering("0.1.1"),
       InstalledState::Unsettled, ""},
      {"executable does not answer", [](const fs::path& b) { test::write_marked_bundle(b, "0.1.2", "new"); },
       [](const fs::path&) -> Result<std::string> { return fail("timed out"); }, InstalledState::Unsettled,
       ""},
      {"being removed",
       [](const fs::path& b) {
         test::write_marked_bundle(b, "0.1.1", "old");
         fs::remove(b / "corvane-portal.bundle");
       },
       answering("0.1.1"), InstalledState::Unsettled, ""},
      {"removed", [](const fs::path& b) { fs::create_directories(b); }, answering("0.1.1"),
       InstalledState::Gone, ""},
      {"folder gone", [](const fs::path&) {}, answering("0.1.1"), InstalledState::Gone, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new folder name for each row, so nothing is carried over; in the "folder gone" row the
    // path is never created.
    const auto bundle = root / std::to_string(n++);
    c.lay_out(bundle);
    const auto state = look_at_installed(bundle, "0.1.1", app, c.probe);
    EXPECT_EQ(state.kind, c.kind) << c.name;
    EXPECT_EQ(state.version, c.version) << c.name;
  }
}

TEST(BundleLocation, BundleOfTheExecutable) {
  // For "folder" the bundle is the executable's own folder. For "app" it lies three levels up,
  // past MacOS and Contents, and a path without that shape gives an error.
  EXPECT_EQ(bundle_path_for("/opt/corvane/corvane-portal", "folder").value(), fs::path("/opt/corvane"));
  EXPECT_EQ(bundle_path_for("/Applications/Corvane Portal.app/Contents/MacOS/corvane-portal", "app").value(),
            fs::path("/Applications/Corvane Portal.app"));
  EXPECT_EQ(bundle_path_for("/opt/corvane-portal/x", "app").error(), kBundlePathError);
  // The parent here would be the file system's root, which must not be taken for a bundle.
  EXPECT_FALSE(bundle_path_for("/corvane-portal", "folder"));
  EXPECT_FALSE(bundle_path_for("corvane-portal", "folder"));
  const auto self = current_executable_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::exists(*self));
}

TEST(AdminCommand, QuotesEveryCharacterLiterally) {
  const fs::path bundle = "/Applications/Bob's \"Corvane\" $HOME `id` Portal.app";
  const fs::path fresh = "/private/tmp/new dir/it's";
  // The old bundle is removed first, because mv onto an existing folder would put the new one
  // inside it. `&&` keeps mv from running when the removal fails.
  const auto cmd = admin_replace_command(bundle, fresh);
  EXPECT_EQ(
      cmd,
      "rm -rf '/Applications/Bob'\\''s \"Corvane\" $HOME `id` Portal.app' && "
      "mv -f '/private/tmp/new dir/it'\\''s' '/Applications/Bob'\\''s \"Corvane\" $HOME `id` Portal.app'");
  // A second layer of quoting: within an AppleScript string each backslash is doubled and each
  // double quote gets a backslash, so the shell's '\'' turns into '\\'' and is undone before the
  // shell sees it.
  EXPECT_EQ(admin_applescript(cmd),
            "do shell script \"rm -rf '/Applications/Bob'\\\\''s \\\"Corvane\\\" $HOME `id` Portal.app' && "
            "mv -f '/private/tmp/new dir/it'\\\\''s' '/Applications/Bob'\\\\''s \\\"Corvane\\\" $HOME `id` "
            "Portal.app'\" with administrator privileges");
  EXPECT_EQ(shell_single_quote(""), "''");
  // A quote cannot stand inside single quotes, so the string is closed, an escaped quote added and
  // the string opened again. With the outer pair that makes ''\'''.
  EXPECT_EQ(shell_single_quote("'"), "''\\'''");
}

TEST(AdminCommand, AShellRunsItLiterally) {
  // The same command, with the same kind of names, run by a real POSIX shell.
  TempDir dir;
  const auto bundle = dir.path() / "Bob's \"app\" $HOME `id`";
  const auto fresh = dir.path() / "new 'one'";
  fs::create_directories(bundle);
  test::write_bytes(bundle / "old", "old");
  fs::create_directories(fresh);
  test::write_bytes(fresh / "new", "new");
  // The command goes through a file, so no further layer of quoting touches it. If the shell
  // expanded $HOME or `id` in the name, rm and mv would act on another path and `old` would still
  // be there.
  test::write_bytes(dir.path() / "cmd.sh", admin_replace_command(bundle, fresh));
  ASSERT_EQ(test::run("/bin/sh " + test::quote(dir.path() / "cmd.sh")), 0);
  EXPECT_FALSE(fs::exists(bundle / "old"));
  EXPECT_EQ(read_text(bundle / "new"), "new");
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
}  // namespace corvane::updates
