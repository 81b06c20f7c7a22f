/*
 * Checks the functions that write and read desktop entries and the list of default applications,
 * as plain text in and text out with no files involved. A path is quoted for an Exec line, placed
 * in an entry and read back, and a round trip ties the writer to the reader. The two list
 * functions are compared with the full expected text, so a lost comment or a changed order of
 * lines fails as well.
 */
#include "system/desktop_entry.h"

#include <gtest/gtest.h>

namespace corvane::system {
namespace {

// The tables below spell this key and the entry name out in full, so a change to either constant
// has to be made there too.
constexpr std::string_view kType = "x-scheme-handler/corvane";
constexpr std::string_view kOurs = "corvane-portal.desktop";

// Two layers of escaping meet here. Quoting puts a backslash before a quote, dollar sign, backtick
// or backslash, and the entry's string format then doubles each backslash. In the file a `$`
// therefore becomes `\\$`, and a single backslash becomes four. A space needs only the surrounding
// quotes, and a percent sign is doubled without needing any.
TEST(DesktopExecArgument, QuotesOnlyWhatTheRulesReserve) {
  const struct {
    std::string_view path;
    std::string_view written;
  } cases[] = {
      {"/home/a/.local/opt/corvane-portal/corvane-portal",
       "/home/a/.local/opt/corvane-portal/corvane-portal"},
      {"/home/a b/x", "\"/home/a b/x\""},
      {"/p/\"q\"/$HOME/`x`", "\"/p/\\\\\"q\\\\\"/\\\\$HOME/\\\\`x\\\\`\""},
      {"/p/back\\slash", "\"/p/back\\\\\\\\slash\""},
      {"/p/100%/x", "/p/100%%/x"},
      {"/p/50% off/x", "\"/p/50%% off/x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.path), c.written) << c.path;
}

TEST(DesktopEntryFor, SetsTheExecLineOfTheEntryGroupOnly) {
  // The second group has an Exec line of its own, which must come through unchanged, as must the
  // `%u` after the replaced program.
  const std::string entry =
      "[Desktop Entry]\nName=Corvane Portal\nExec=corvane-portal %u\nIcon=corvane-portal\n"
      "[Desktop Action New]\nExec=corvane-portal --new\n";
  const auto made = desktop_entry_for(entry, "/opt/c p/corvane-portal");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made,
            "[Desktop Entry]\nName=Corvane Portal\nExec=\"/opt/c p/corvane-portal\" %u\nIcon=corvane-portal\n"
            "[Desktop Action New]\nExec=corvane-portal --new\n");

  // An entry without an Exec line is refused rather than given one. A line feed in the path would
  // end the line early, and the byte 0xFF is not valid UTF-8.
  EXPECT_FALSE(desktop_entry_for("[Desktop Entry]\nName=x\n", "/opt/x"));
  EXPECT_FALSE(desktop_entry_for(entry, "/opt/line\nbreak/corvane-portal"));
  EXPECT_FALSE(desktop_entry_for(entry, "/opt/\xff/corvane-portal"));
  // Written as "%%", a path with "%" is one that GIO does not find, so it is refused.
  const auto percent = desktop_entry_for(entry, "/opt/100%/corvane-portal");
  ASSERT_FALSE(percent);
  EXPECT_EQ(percent.error(), kPercentPathError);
}

// Undoes the string escapes first and the quoting second. `\s` becomes a space in the first step,
// so inside quotes it stays part of the path, while unquoted it ends the program at `/opt/a`. An
// Exec line in another group, an open quote or an empty value yields no program.
TEST(DesktopEntryProgram, ReadsTheProgramAsALauncherDoes) {
  const struct {
    std::string_view entry;
    std::optional<std::string> program;
  } cases[] = {
      {"[Desktop Entry]\nExec=/opt/c/corvane-portal %u\n", "/opt/c/corvane-portal"},
      {"[Desktop Entry]\nExec = \"/opt/c p/\\\\$x\\\\\"/100%%/app\" --hidden\n", "/opt/c p/$x\"/100%/app"},
      {"[Desktop Entry]\nExec=\"/opt/a\\sb/app\" %u\n", "/opt/a b/app"},
      {"[Desktop Entry]\nExec=/opt/a\\sb/app\n", "/opt/a"},
      {"[Other]\nExec=/elsewhere\n[Desktop Entry]\nName=x\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/unterminated\n", std::nullopt},
      {"[Desktop Entry]\nExec=\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_entry_program(c.entry), c.program) << c.entry;
  // What the app writes reads back as the path it was given.
  for (const std::string path : {"/opt/corvane test/app", "/p/\"q\"/$HOME/`x`/back\\slash"}) {
    // The second path holds all four characters that are escaped inside quotes, so it covers both
    // layers in both directions.
    const auto entry = desktop_entry_for("[Desktop Entry]\nExec=x\n", path);
    ASSERT_TRUE(entry);
    EXPECT_EQ(desktop_entry_program(*entry), path);
  }
}

// A new line goes directly below the group's header. If the key is there already, our name moves
// to the front of its list and is not repeated: `a;ours` becomes `ours;a`. The same key under
// [Added Associations] does not count, so a group for the defaults is appended.
TEST(MimeappsWithDefault, PutsOursFirstAndKeepsEverythingElse) {
  const struct {
    std::string_view name;
    std::string_view before;
    std::string_view after;
  } cases[] = {
      {"no file yet", "", "[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop\n"},
      {"other defaults kept", "# mine\n[Default Applications]\nx-scheme-handler/other=other.desktop\n",
       "# mine\n[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop\n"
       "x-scheme-handler/other=other.desktop\n"},
      {"another app for our scheme stays after ours",
       "[Default Applications]\nx-scheme-handler/corvane=other.desktop;\n",
       "[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop;other.desktop;\n"},
      {"ours already first: unchanged",
       "[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop\n",
       "[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop\n"},
      {"ours moved to the front",
       "[Default Applications]\nx-scheme-handler/corvane=a.desktop;corvane-portal.desktop\n",
       "[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop;a.desktop\n"},
      {"added associations are not defaults", "[Added Associations]\nx-scheme-handler/corvane=a.desktop;\n",
       "[Added Associations]\nx-scheme-handler/corvane=a.desktop;\n[Default Applications]\n"
       "x-scheme-handler/corvane=corvane-portal.desktop\n"},
      {"no final line feed", "[Default Applications]\nx-scheme-handler/other=o.desktop",
       "[Default "
       "Applications]\nx-scheme-handler/corvane=corvane-portal.desktop\nx-scheme-handler/other=o.desktop\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeapps_with_default(c.before, kType, kOurs), c.after) << c.name;
}

// Names are compared whole, so `corvane-portal.desktop.bak` stays. The line goes only when its
// list becomes empty, and the group header stays even then: adding to an empty text and removing
// again leaves `[Default Applications]`.
TEST(MimeappsWithoutDefault, RemovesOnlyOurOwnEntry) {
  const struct {
    std::string_view name;
    std::string_view before;
    std::string_view after;
  } cases[] = {
      {"ours alone: the line goes, the header and comments stay",
       "# kept\n[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop\n",
       "# kept\n[Default Applications]\n"},
      {"a list keeps the others",
       "[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop;other.desktop\n",
       "[Default Applications]\nx-scheme-handler/corvane=other.desktop\n"},
      {"trailing semicolon kept",
       "[Default Applications]\nx-scheme-handler/corvane=a.desktop;corvane-portal.desktop;\n",
       "[Default Applications]\nx-scheme-handler/corvane=a.desktop;\n"},
      {"someone else's default untouched", "[Default Applications]\nx-scheme-handler/corvane=other.desktop\n",
       "[Default Applications]\nx-scheme-handler/corvane=other.desktop\n"},
      {"a name that only starts like ours",
       "[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop.bak\n",
       "[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop.bak\n"},
      {"other sections untouched",
       "[Added Associations]\nx-scheme-handler/corvane=corvane-portal.desktop;\n[Default Applications]\n"
       "x-scheme-handler/corvane=corvane-portal.desktop\nx-scheme-handler/other=o.desktop\n",
       "[Added Associations]\nx-scheme-handler/corvane=corvane-portal.desktop;\n[Default Applications]\n"
       "x-scheme-handler/other=o.desktop\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeapps_without_default(c.before, kType, kOurs), c.after) << c.name;
}

}  // namespace
}  // namespace corvane::system
