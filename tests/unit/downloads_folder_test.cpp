/*
 * Checks how the downloads folder is found: first the parser that reads one entry out of the text
 * of user-dirs.dirs, then the lookup that picks the file from the environment and falls back to
 * Downloads in the home folder.
 */
#include "system/downloads_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/temp_folder.h"

namespace corvane::system {
namespace {

namespace fs = std::filesystem;

TEST(UserDirs, ReadsTheDownloadEntry) {
  const fs::path home("/home/me");
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home), home / "Downloads");
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"", home),
            home / "Téléchargements");
  // Spaces around the name and the equals sign are accepted, and an absolute path is taken without
  // the home folder.
  EXPECT_EQ(download_dir_from_user_dirs("  XDG_DOWNLOAD_DIR = \"/data/dl\"\n", home), fs::path("/data/dl"));
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME\"", home), home);
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/My \\\"DL\\\"\"", home),
            home / "My \"DL\"");
  // When the entry appears twice, the last one wins.
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", home),
            fs::path("/b"));
  const std::string typical =
      "# This file is written by xdg-user-dirs-update\n"
      "# XDG_DOWNLOAD_DIR=\"/commented\"\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  EXPECT_EQ(download_dir_from_user_dirs(typical, home), home / "Downloads");
}

TEST(UserDirs, IgnoresEntriesItCannotUse) {
  const fs::path home("/home/me");
  // The value must be quoted and either absolute or start with $HOME as a whole word, so
  // "$HOMEdir" is refused, as is a longer key such as XDG_DOWNLOAD_DIRS.
  for (const char* content :
       {"", "# XDG_DOWNLOAD_DIR=\"/x\"", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"", "XDG_DOWNLOAD_DIR=\"relative\"",
        "XDG_DOWNLOAD_DIR=\"$HOMEdir\"", "XDG_DOWNLOAD_DIRS=\"/x\"", "XDG_DOWNLOAD_DIR=/unquoted"}) {
    EXPECT_EQ(download_dir_from_user_dirs(content, home), std::nullopt) << content;
  }
}

TEST(DownloadsFolder, FollowsTheUserDirsFile) {
  test::TempFolder dir;
  const fs::path home = dir.path();
  Environment env;
  env.home = home.string();
  // No user-dirs.dirs exists yet, so this is the fallback.
  EXPECT_EQ(downloads_folder(env), home / "Downloads");

  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(downloads_folder(env), home / "Fetched");

  fs::create_directories(home / "cfg");
  std::ofstream(home / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n";
  // An absolute config folder takes precedence over .config, whose file still exists.
  env.xdg_config_home = (home / "cfg").string();
  EXPECT_EQ(downloads_folder(env), fs::path("/srv/incoming"));

  env.xdg_config_home = "relative/cfg";  // not absolute: ignored
  EXPECT_EQ(downloads_folder(env), home / "Fetched");
}

TEST(DownloadsFolder, NeedsAHome) {
  Environment env;
  // A config folder alone is not enough: without a home there is no result.
  env.xdg_config_home = "/etc/xdg";
  EXPECT_EQ(downloads_folder(env), std::nullopt);
}

}  // namespace
}  // namespace corvane::system
