#include "updates/installer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update_test_support.h"
#include "updates/admin_install_command.h"
#include "updates/archive_extraction.h"
#include "updates/bundle_location.h"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string read_text(const fs::path& p) {
  const auto b = test::read_bytes(p);
  return {b.begin(), b.end()};
}

// Archive entries written with libarchive, so that tests can hold names no tar tool would write.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string path;
  std::string content;  // file content, or link target
};

std::vector<std::uint8_t> make_archive(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> buffer(1 << 20);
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
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Hardlink:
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
    if (e.kind == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  buffer.resize(used);
  return buffer;
}

// Lists every name in a folder (not recursive).
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    apps_ = root_ / "apps";
    bundle_ = apps_ / "Corvane Portal";
    fs::create_directories(bundle_ / "lib");
    test::write_bytes(bundle_ / "corvane-portal", "old executable");
    test::write_bytes(bundle_ / "lib" / "old-only.txt", "old");
    ::chmod(bundle_.c_str(), 0750);
  }

  void expect_old_bundle_intact() {
    EXPECT_EQ(read_text(bundle_ / "corvane-portal"), "old executable");
    EXPECT_EQ(read_text(bundle_ / "lib" / "old-only.txt"), "old");
    EXPECT_EQ(names_in(apps_), std::set<std::string>{"Corvane Portal"}) << "temporary folders left behind";
  }

  TouchFunction recording_touch() {
    return [this](const fs::path& p) { touched_.push_back(p); };
  }

  TempDir dir_;
  fs::path root_, apps_, bundle_;
  std::vector<fs::path> touched_;
};

TEST_F(Installer, InstallsANormalBundleInPlace) {
  // Made by the real tar, under a top folder whose name differs from the bundle's.
  const auto src = root_ / "src" / "Corvane Portal-0.1.2";
  fs::create_directories(src / "lib" / "sub");
  test::write_bytes(src / "corvane-portal", "new executable");
  ::chmod((src / "corvane-portal").c_str(), 0755);
  test::write_bytes(src / "lib" / "libx.so.1", "library");
  fs::create_symlink("libx.so.1", src / "lib" / "libx.so");
  fs::create_hard_link(src / "lib" / "libx.so.1", src / "lib" / "sub" / "hard");
  ::chmod(src.c_str(), 0755);
  const auto archive = test::tar_gz_of(src, root_ / "release.tar.gz");
  ASSERT_FALSE(archive.empty());

  const auto r = install_bundle(archive, bundle_, real_install_file_system(), recording_touch());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(bundle_ / "corvane-portal"), "new executable");
  EXPECT_TRUE(fs::status(bundle_ / "corvane-portal").permissions() == static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(bundle_ / "lib" / "old-only.txt"));
  EXPECT_TRUE(fs::is_symlink(bundle_ / "lib" / "libx.so"));
  EXPECT_EQ(read_text(bundle_ / "lib" / "libx.so"), "library");
  EXPECT_EQ(read_text(bundle_ / "lib" / "sub" / "hard"), "library");
  EXPECT_TRUE(fs::status(bundle_).permissions() == static_cast<fs::perms>(0755))
      << "the archive's folder mode";
  EXPECT_EQ(names_in(apps_), std::set<std::string>{"Corvane Portal"});
  EXPECT_EQ(touched_, std::vector<fs::path>{bundle_});
}

TEST_F(Installer, DefaultsUnpackAndTouchTheBundle) {
  const auto archive = make_archive({{Entry::Dir, "b/", ""}, {Entry::File, "b/corvane-portal", "new"}});
  ASSERT_TRUE(install_bundle(archive, bundle_));
  EXPECT_EQ(read_text(bundle_ / "corvane-portal"), "new");

  // touch runs as a program with the path as its one argument: an old time becomes now.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(bundle_, old_time);
  touch_bundle(bundle_);
  EXPECT_GT(fs::last_write_time(bundle_), old_time + std::chrono::hours(24 * 364));
  // A name that a shell would split or expand is still one path.
  const auto odd = root_ / "a b; touch pwned $(id)";
  fs::create_directories(odd);
  fs::last_write_time(odd, old_time);
  touch_bundle(odd);
  EXPECT_GT(fs::last_write_time(odd), old_time + std::chrono::hours(24 * 364));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(Installer, RefusesArchivesThatReachOutside) {
  const auto outside = root_ / "outside";
  fs::create_directories(outside);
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
  test::write_bytes(outside / "target", "outside file");
  for (const auto& c : cases) {
    touched_.clear();
    const auto r =
        install_bundle(make_archive(c.entries), bundle_, real_install_file_system(), recording_touch());
    EXPECT_FALSE(r) << c.name;
    expect_old_bundle_intact();
    EXPECT_EQ(names_in(outside), std::set<std::string>{"target"}) << c.name << ": wrote outside";
    EXPECT_EQ(read_text(outside / "target"), "outside file") << c.name;
    EXPECT_FALSE(fs::exists(root_ / "x")) << c.name;
    EXPECT_TRUE(touched_.empty()) << c.name;
  }
}

TEST_F(Installer, RefusesDataThatIsNoArchive) {
  for (const std::string& data : {std::string(), std::string("not an archive at all")}) {
    const std::vector<std::uint8_t> bytes(data.begin(), data.end());
    EXPECT_FALSE(install_bundle(bytes, bundle_));
    expect_old_bundle_intact();
  }
  auto truncated = make_archive({{Entry::File, "b/big", std::string(100000, 'z')}});
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(install_bundle(truncated, bundle_));
  expect_old_bundle_intact();
}

TEST_F(Installer, RefusesAMissingBundle) {
  const auto archive = make_archive({{Entry::File, "b/corvane-portal", "new"}});
  EXPECT_FALSE(install_bundle(archive, apps_ / "missing"));
  EXPECT_FALSE(install_bundle(archive, fs::path("relative/bundle")));
}

// Delegates to the real file system, failing chosen renames.
class FailingFileSystem final : public InstallFileSystem {
 public:
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    ++renames;
    if (renames == fail_rename || (fail_from_rename && renames >= fail_from_rename))
      return std::make_error_code(error);
    return real_install_file_system().rename(from, to);
  }
  std::error_code remove_all(const fs::path& p) override { return real_install_file_system().remove_all(p); }
  Result<fs::path> make_temp_dir(const fs::path& parent, std::string_view prefix) override {
    return real_install_file_system().make_temp_dir(parent, prefix);
  }
  int renames = 0;
  int fail_rename = 0;       // the n-th rename fails
  int fail_from_rename = 0;  // the n-th and every later rename fail
  std::errc error = std::errc::io_error;
};

TEST_F(Installer, FailedFinalRenamePutsTheOldBundleBack) {
  FailingFileSystem seam;
  seam.fail_rename = 2;  // 1: current bundle aside, 2: new bundle into place
  const auto archive = make_archive({{Entry::File, "b/corvane-portal", "new"}});
  const auto r = install_bundle(archive, bundle_, seam, recording_touch());
  ASSERT_FALSE(r);
  EXPECT_EQ(seam.renames, 3) << "the third rename puts the old bundle back";
  expect_old_bundle_intact();
  EXPECT_TRUE(touched_.empty());
}

TEST_F(Installer, PermissionErrorFailsWithoutTouchingTheBundle) {
  FailingFileSystem seam;
  seam.fail_rename = 1;
  seam.error = std::errc::permission_denied;
  const auto r = install_bundle(make_archive({{Entry::File, "b/corvane-portal", "new"}}), bundle_, seam);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("permission"), std::string::npos) << r.error();
  expect_old_bundle_intact();
}

TEST_F(Installer, KeepsTheOldBundleWhenItCannotBePutBack) {
  FailingFileSystem seam;
  seam.fail_from_rename = 2;
  const auto r = install_bundle(make_archive({{Entry::File, "b/corvane-portal", "new"}}), bundle_, seam);
  ASSERT_FALSE(r);
  // The only copy of the old bundle must survive the clean-up, and the error says where.
  bool found = false;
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
  // The first installation blocks inside its first rename until released.
  class BlockingFileSystem final : public InstallFileSystem {
   public:
    std::error_code rename(const fs::path& from, const fs::path& to) override {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return real_install_file_system().rename(from, to);
    }
    std::error_code remove_all(const fs::path& p) override {
      return real_install_file_system().remove_all(p);
    }
    Result<fs::path> make_temp_dir(const fs::path& parent, std::string_view prefix) override {
      return real_install_file_system().make_temp_dir(parent, prefix);
    }
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  } blocking;

  const auto archive = make_archive({{Entry::File, "b/corvane-portal", "new"}});
  Status first;
  std::thread t([&] { first = install_bundle(archive, bundle_, blocking, recording_touch()); });
  {
    std::unique_lock lock(blocking.m);
    blocking.cv.wait(lock, [&] { return blocking.entered; });
  }
  const auto second = install_bundle(archive, bundle_);
  {
    std::lock_guard lock(blocking.m);
    blocking.released = true;
  }
  blocking.cv.notify_all();
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kInstallBusyError);
  EXPECT_TRUE(first) << first.error();
  EXPECT_EQ(read_text(bundle_ / "corvane-portal"), "new");
}

TEST(ArchivePaths, FirstComponentIsDropped) {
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
    EXPECT_EQ(r->value_or(fs::path()).string(), c.out) << c.in;
  }
}

TEST(ArchivePaths, LinkTargets) {
  EXPECT_TRUE(link_target_stays_inside("lib/libx.so", "libx.so.1"));
  EXPECT_TRUE(link_target_stays_inside("lib/a/b", "../../top"));
  EXPECT_TRUE(link_target_stays_inside("x", "./lib/../lib/y"));
  EXPECT_FALSE(link_target_stays_inside("x", "../x"));
  EXPECT_FALSE(link_target_stays_inside("lib/a/b", "../../../x"));
  EXPECT_FALSE(link_target_stays_inside("lib/x", "/etc/passwd"));
  EXPECT_FALSE(link_target_stays_inside("lib/x", ""));
  EXPECT_FALSE(link_target_stays_inside("lib/x", "y/../../.."));
}

TEST(BundleLocation, BundleOfTheExecutable) {
  EXPECT_EQ(bundle_path_for("/opt/corvane/corvane-portal", "folder").value(), fs::path("/opt/corvane"));
  EXPECT_EQ(bundle_path_for("/Applications/Corvane Portal.app/Contents/MacOS/corvane-portal", "app").value(),
            fs::path("/Applications/Corvane Portal.app"));
  EXPECT_EQ(bundle_path_for("/opt/corvane-portal/x", "app").error(), kBundlePathError);
  EXPECT_FALSE(bundle_path_for("/corvane-portal", "folder"));
  EXPECT_FALSE(bundle_path_for("corvane-portal", "folder"));
  const auto self = current_executable_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::exists(*self));
}

TEST(AdminCommand, QuotesEveryCharacterLiterally) {
  const fs::path bundle = "/Applications/Bob's \"Corvane\" $HOME `id` Portal.app";
  const fs::path fresh = "/private/tmp/new dir/it's";
  const auto cmd = admin_replace_command(bundle, fresh);
  EXPECT_EQ(
      cmd,
      "rm -rf '/Applications/Bob'\\''s \"Corvane\" $HOME `id` Portal.app' && "
      "mv -f '/private/tmp/new dir/it'\\''s' '/Applications/Bob'\\''s \"Corvane\" $HOME `id` Portal.app'");
  EXPECT_EQ(admin_applescript(cmd),
            "do shell script \"rm -rf '/Applications/Bob'\\\\''s \\\"Corvane\\\" $HOME `id` Portal.app' && "
            "mv -f '/private/tmp/new dir/it'\\\\''s' '/Applications/Bob'\\\\''s \\\"Corvane\\\" $HOME `id` "
            "Portal.app'\" with administrator privileges");
  EXPECT_EQ(shell_single_quote(""), "''");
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
  test::write_bytes(dir.path() / "cmd.sh", admin_replace_command(bundle, fresh));
  ASSERT_EQ(test::run("/bin/sh " + test::quote(dir.path() / "cmd.sh")), 0);
  EXPECT_FALSE(fs::exists(bundle / "old"));
  EXPECT_EQ(read_text(bundle / "new"), "new");
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
}  // namespace corvane::updates
