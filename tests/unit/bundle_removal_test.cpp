/*
 * Exercises remove_bundle on a real folder tree built afresh for each test. The fixture lays out a
 * bundle whose marker lists its files, beside a Documents folder with files of the same names. One
 * test covers successful removal, and the other two cover refusals. The refusal tests snapshot the
 * tree before the call and compare it afterwards, since a refusal must come before the first
 * deletion.
 */
#include "updates/bundle_removal.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update_test_support.h"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::string_view kApp = "com.marrowbycorvane.portal";

// Every entry below `root` with what it is, links not followed.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The loop ends at the first error, so a root that does not exist gives an empty map instead of
  // a thrown exception.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    // The link check comes first because is_directory follows links and would report a link to a
    // folder as "dir".
    if (it->is_symlink())
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = "file";
  }
  return out;
}

class BundleRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves links in the temporary path itself, so that the only links remove_bundle can meet
    // are those a test plants.
    root_ = fs::canonical(dir_.path());
    bundle_ = root_ / "opt" / "corvane-portal";
    documents_ = root_ / "Documents";
    fs::create_directories(bundle_ / "lib");
    fs::create_directories(documents_);
    // Documents mirrors the names in the bundle on purpose. With lib linked here, the listed path
    // lib/x leads to this file, so following the link would delete it.
    test::write_bytes(documents_ / "x", "the user's file");
    test::write_bytes(documents_ / "corvane-portal.bundle",
                      test::marker_text("0.1.1", {"corvane-portal", "lib/x"}));
    write_bundle();
  }

  // Puts back whatever is missing but clears nothing, so a test that needs a clean bundle removes
  // the folder first.
  void write_bundle() {
    fs::create_directories(bundle_ / "lib");
    test::write_bytes(bundle_ / "corvane-portal.bundle",
                      test::marker_text("0.1.1", {"corvane-portal", "lib/x"}));
    test::write_bytes(bundle_ / "corvane-portal", "exe");
    ::chmod((bundle_ / "corvane-portal").c_str(), 0755);
    test::write_bytes(bundle_ / "lib" / "x", "module");
  }

  TempDir dir_;
  fs::path root_, bundle_, documents_;
};

TEST_F(BundleRemoval, RemovesOnlyTheListedFilesAndKeepsForeignOnes) {
  auto removed = remove_bundle(bundle_, kApp);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->kept.empty());
  EXPECT_TRUE(removed->folder_removed);
  EXPECT_FALSE(fs::exists(bundle_));

  write_bundle();
  // The marker does not list this file, so it must survive, and its parent lib with it. The listed
  // files and the marker still go.
  test::write_bytes(bundle_ / "lib" / "notes.txt", "mine");
  removed = remove_bundle(bundle_, kApp);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->kept, std::vector<std::string>{"lib/notes.txt"});
  EXPECT_FALSE(removed->folder_removed);
  EXPECT_EQ(tree(bundle_), (std::map<std::string, std::string>{{"lib", "dir"}, {"lib/notes.txt", "file"}}));

  // Files already gone are no reason to stop.
  fs::remove_all(bundle_);
  write_bundle();
  fs::remove(bundle_ / "lib" / "x");
  removed = remove_bundle(bundle_, kApp);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(bundle_));
}

// Each case swaps one part of an intact bundle for a link, or for a folder where a file is listed.
// The remaining files are ordinary and removable, so deleting as it checks would leave a trace in
// the tree.
TEST_F(BundleRemoval, NeverFollowsALinkAndRemovesNothingWhenOneIsThere) {
  const struct {
    std::string_view name;
    std::function<void(const fs::path& bundle, const fs::path& documents)> plant;
  } cases[] = {
      {"a listed folder is a link",
       [](const fs::path& b, const fs::path& d) {
         fs::remove_all(b / "lib");
         fs::create_directory_symlink(d, b / "lib");
       }},
      {"a listed file is a link",
       [](const fs::path& b, const fs::path& d) {
         fs::remove(b / "lib" / "x");
         fs::create_symlink(d / "x", b / "lib" / "x");
       }},
      {"the marker is a link",
       [](const fs::path& b, const fs::path& d) {
         // The link leads to a marker with valid content, so the refusal has to come from the link
         // itself and not from what is read through it.
         fs::remove(b / "corvane-portal.bundle");
         fs::create_symlink(d / "corvane-portal.bundle", b / "corvane-portal.bundle");
       }},
      {"the bundle folder itself is a link",
       [](const fs::path& b, const fs::path& d) {
         fs::remove_all(b);
         fs::create_directory_symlink(d, b);
       }},
      {"a listed path is a folder",
       [](const fs::path& b, const fs::path&) {
         fs::remove(b / "lib" / "x");
         fs::create_directory(b / "lib" / "x");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(bundle_);
    write_bundle();
    c.plant(bundle_, documents_);
    // Taken after planting, so the altered bundle is the state that must stay unchanged.
    const auto bundle_before = tree(bundle_);
    const auto documents_before = tree(documents_);
    const auto removed = remove_bundle(bundle_, kApp);
    EXPECT_FALSE(removed) << c.name;
    EXPECT_EQ(tree(documents_), documents_before) << c.name;
    // The tree records only names and kinds, so a file emptied through a link would pass it. The
    // size check catches that.
    EXPECT_EQ(test::read_bytes(documents_ / "x").size(), std::string("the user's file").size()) << c.name;
    EXPECT_EQ(tree(bundle_), bundle_before) << c.name << ": something was removed before the refusal";
  }
}

TEST_F(BundleRemoval, LeavesFoldersThatAreNotOurBundleAlone) {
  const struct {
    std::string_view name;
    std::string marker;  // empty: no marker at all
  } cases[] = {
      {"no marker", ""},
      {"another app's marker", test::marker_text("0.1.1", {"corvane-portal", "lib/x"}, "org.example.other")},
      {"a marker that does not parse", "app=com.marrowbycorvane.portal\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(bundle_);
    write_bundle();
    if (c.marker.empty())
      fs::remove(bundle_ / "corvane-portal.bundle");
    else
      test::write_bytes(bundle_ / "corvane-portal.bundle", c.marker);
    // The marker change is already in place here, so the comparison sees only what remove_bundle
    // does.
    const auto before = tree(bundle_);
    EXPECT_FALSE(remove_bundle(bundle_, kApp)) << c.name;
    EXPECT_EQ(tree(bundle_), before) << c.name;
  }
}

}  // namespace
}  // namespace corvane::updates
