#include "system/local_file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_folder.h"

namespace corvane::system {
namespace {

namespace fs = std::filesystem;

TEST(LocalFileSystem, AnEntryExistsWhateverItIsEvenALinkToNothing) {
  test::TempFolder dir;
  const fs::path root = dir.path();
  std::ofstream(root / "file") << "x";
  fs::create_directory(root / "folder");
  fs::create_symlink(root / "missing-target", root / "dangling");
  LocalFileSystem files;
  for (const char* name : {"file", "folder", "dangling"}) {
    const auto found = files.entry_exists(root / name);
    ASSERT_TRUE(found.has_value()) << name << ": " << found.error();
    EXPECT_TRUE(*found) << name;
  }
  // Followed, the dangling link names nothing.
  ASSERT_TRUE(files.exists(root / "dangling").has_value());
  EXPECT_FALSE(*files.exists(root / "dangling"));
  for (const char* name : {"missing", "file/below-a-file"}) {
    const auto found = files.entry_exists(root / name);
    EXPECT_TRUE(!found || !*found) << name;
  }
}

}  // namespace
}  // namespace corvane::system
