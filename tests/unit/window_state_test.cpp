/*
 * Covers saved window positions from text to screen: writing and reading the JSON, loading it
 * through WindowStateService from a real temporary folder, and deciding whether a saved rectangle
 * still touches a monitor. The reader accepts a file whole or not at all, and the service turns a
 * failed read into an empty cache, so callers see no state instead of partial state. The corner
 * rule works on plain rectangles and needs no display.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "system/local_file_system.h"
#include "system/window_placement.h"
#include "system/window_record.h"
#include "system/window_state.h"
#include "system/window_state_file.h"

namespace corvane::system {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte, so the order of the members, the two-space indent and the missing final
// newline are all part of the format.
constexpr std::string_view kExampleFile =
    "{\n"
    "  \"main\": {\n"
    "    \"width\": 1280,\n"
    "    \"height\": 840,\n"
    "    \"x\": 200,\n"
    "    \"y\": 120,\n"
    "    \"prev_x\": 200,\n"
    "    \"prev_y\": 120,\n"
    "    \"maximized\": false,\n"
    "    \"visible\": true,\n"
    "    \"decorated\": true,\n"
    "    \"fullscreen\": false\n"
    "  }\n"
    "}";

// Filled by position: width, height, x, y, prev_x, prev_y, then maximized, visible, decorated and
// fullscreen. Reordering the fields of WindowRecord would silently change its meaning.
const WindowRecord kExample{1280, 840, 200, 120, 200, 120, false, true, true, false};

TEST(WindowStateFlags, RegisteredValueLeavesOutVisibility) {
  // The number itself is pinned, not just the set of names: 55 is binary 110111, so one bit below
  // the highest is left clear.
  EXPECT_EQ(kRegisteredStateFlags, 55u);
  EXPECT_EQ(kRegisteredStateFlags & kStateVisible, 0u);
}

// A new record starts out visible, so hiding it is already enough to make it differ from the
// default.
TEST(WindowRecordDefaults, DefaultRecordCountsAsNone) {
  EXPECT_TRUE(is_default(WindowRecord{}));
  WindowRecord hidden;
  hidden.visible = false;
  EXPECT_FALSE(is_default(hidden));
  EXPECT_FALSE(is_default(kExample));
}

TEST(WindowStateText, ExampleRecordIsWrittenByteForByte) {
  EXPECT_EQ(serialize({{"main", kExample}}), kExampleFile);
  EXPECT_EQ(serialize({}), "{}");
}

TEST(WindowStateText, SeveralWindowsAndExtremeValues) {
  // Holds the limits of the unsigned 32-bit sizes and the signed 32-bit positions. Storing either
  // through the other type would change the value.
  const WindowRecord extreme{4294967295u, 0, -2147483648, 2147483647, -1, 0, true, false, false, true};
  EXPECT_EQ(serialize({{"a", extreme}, {"main", kExample}}),
            "{\n"
            "  \"a\": {\n"
            "    \"width\": 4294967295,\n"
            "    \"height\": 0,\n"
            "    \"x\": -2147483648,\n"
            "    \"y\": 2147483647,\n"
            "    \"prev_x\": -1,\n"
            "    \"prev_y\": 0,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": false,\n"
            "    \"decorated\": false,\n"
            "    \"fullscreen\": true\n"
            "  },\n" +
                std::string(kExampleFile.substr(2)));
  const auto back = parse_window_state(serialize({{"a", extreme}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("a"), extreme);
}

TEST(WindowStateText, LabelsAreJsonEscapedAndReadBack) {
  const WindowStateCache cache{{"q\"uote\\back\nline\x01\xc3\xa9", kExample}};
  const std::string text = serialize(cache);
  // The search text stops before the accented letter, so only the escapes for the quote,
  // backslash, newline and control character are fixed here. The full label is checked by reading
  // it back.
  EXPECT_NE(text.find(R"("q\"uote\\back\nline\u0001)"), std::string::npos) << text;
  EXPECT_EQ(parse_window_state(text), cache);
}

// A member that is missing keeps its default, and an unknown one is skipped even when its value is
// an array. Files with fewer or more members therefore still load.
TEST(WindowStateText, ReadsTheExampleAndToleratesMissingOrUnknownMembers) {
  EXPECT_EQ(parse_window_state(kExampleFile), (WindowStateCache{{"main", kExample}}));
  EXPECT_EQ(parse_window_state("{}"), WindowStateCache{});

  const auto partial = parse_window_state(R"({"main": {"width": 800, "future": [1, 2], "visible": false}})");
  ASSERT_TRUE(partial);
  WindowRecord expected;
  expected.width = 800;
  expected.visible = false;
  EXPECT_EQ(partial->at("main"), expected);
}

// Numbers must be written as integers within the field's range: 1.28e3 is refused although it
// equals 1280, and 4294967296 is one above the largest width. Booleans are not taken from 0, 1 or
// strings, and null does not mean the default.
TEST(WindowStateText, RejectsAnythingButWellTypedRecords) {
  const std::vector<std::string> bad = {
      "",
      "not json",
      std::string(kExampleFile.substr(0, kExampleFile.size() / 2)),  // truncated
      std::string("\x8f\x00\xff{\"main\"\x13", 9),                   // random bytes
      "[]",
      "null",
      "42",
      R"("main")",
      R"({"main": []})",
      R"({"main": 5})",
      R"({"main": {"width": "1280"}})",
      R"({"main": {"width": -1}})",
      R"({"main": {"height": -840}})",
      R"({"main": {"width": 4294967296}})",
      R"({"main": {"width": 1280.5}})",
      R"({"main": {"width": 1.28e3}})",
      R"({"main": {"width": null}})",
      R"({"main": {"x": 2147483648}})",
      R"({"main": {"y": -2147483649}})",
      R"({"main": {"prev_x": 99999999999999999999999}})",
      R"({"main": {"maximized": "true"}})",
      R"({"main": {"visible": 1}})",
      R"({"main": {"decorated": null}})",
      R"({"main": {"fullscreen": {}}})",
      R"({"ok": {"width": 1}, "main": {"width": true}})",  // one bad record spoils the file
      "{\"main\": {\"width\": 1}} trailing",
      "{\"m\xff\": {}}",  // not UTF-8
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_window_state(text).has_value()) << text;
}

TEST(WindowStateText, DeepNestingIsRejectedWithoutCrashing) {
  // Deep enough that a parser calling itself once for each bracket could exhaust the stack. The
  // brackets balance, so the depth is reached before a syntax error can end the parse.
  const std::size_t depth = 400000;
  const std::string text = "{\"main\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_FALSE(parse_window_state(text).has_value());
}

// Loading through the service: a fault of any kind leaves no saved state.
class WindowStateLoadTest : public ::testing::Test {
 protected:
  // Writes the file first and then loads it with a new service, so nothing cached by an earlier
  // call can hide a failed load.
  WindowStateCache load_file(std::string_view text) {
    test::write_text(temp_ / ".window-state.json", text);
    WindowStateService service(temp_.path(), files_);
    service.load();
    return service.snapshot();
  }

  test::TempFolder temp_;
  LocalFileSystem files_;
};

TEST_F(WindowStateLoadTest, GoodFileIsLoaded) {
  EXPECT_EQ(load_file(kExampleFile), (WindowStateCache{{"main", kExample}}));
}

TEST_F(WindowStateLoadTest, MissingFileFolderOrUnreadableFileLeavesNoState) {
  WindowStateService no_file(temp_.path(), files_);
  no_file.load();
  EXPECT_TRUE(no_file.snapshot().empty());

  // An error stands in for the folder here, and load must cope with having no path at all.
  WindowStateService no_folder(fail("Failed to find home directory"), files_);
  no_folder.load();
  EXPECT_TRUE(no_folder.snapshot().empty());

  // Made last because the first case needs this name to be unused.
  fs::create_directories(temp_ / ".window-state.json");  // a folder where the file should be
  WindowStateService folder_instead(temp_.path(), files_);
  folder_instead.load();
  EXPECT_TRUE(folder_instead.snapshot().empty());
}

// The limit is inclusive: a file of exactly kMaxWindowStateFileSize bytes loads, and one more
// space empties the result although the JSON is still valid.
TEST_F(WindowStateLoadTest, SizeLimitIsExactlyOneMebibyte) {
  std::string padded(kExampleFile);
  padded.resize(kMaxWindowStateFileSize, ' ');  // trailing white space is still valid JSON
  EXPECT_EQ(load_file(padded), (WindowStateCache{{"main", kExample}}));
  padded.push_back(' ');
  EXPECT_TRUE(load_file(padded).empty());
}

// A failed load must clear what an earlier one read; otherwise the cache would describe a file
// that is no longer there.
TEST_F(WindowStateLoadTest, LoadingAgainReplacesTheCache) {
  WindowStateService service(temp_.path(), files_);
  test::write_text(temp_ / ".window-state.json", kExampleFile);
  service.load();
  ASSERT_FALSE(service.snapshot().empty());
  test::write_text(temp_ / ".window-state.json", "{broken");
  service.load();
  EXPECT_TRUE(service.snapshot().empty());
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct CornerCase {
  const char* name;
  std::int32_t x, y;
  std::uint32_t width, height;
  bool on_monitor;
};

void PrintTo(const CornerCase& c, std::ostream* os) { *os << c.name; }

class CornerRule : public ::testing::TestWithParam<CornerCase> {};

// Two monitors side by side: 1920x1080 at (0,0) and 1280x1024 at (1920,0).
TEST_P(CornerRule, SavedRectangleAgainstTheMonitors) {
  const CornerCase& c = GetParam();
  const std::vector<base::Rect> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  WindowRecord r;
  r.x = c.x;
  r.y = c.y;
  r.width = c.width;
  r.height = c.height;
  // Only the four corners count, with left and top edges inside and right and bottom edges
  // outside. From -100, a size of 100 ends at 0 and touches the first monitor, while 99 ends at -1
  // and misses. The second monitor ends at 1920 + 1280 = 3200, so x = 3199 is inside and 3200 is
  // not.
  EXPECT_EQ(is_on_a_monitor(r, monitors), c.on_monitor);
}

// The window of 4000x2000 at (-10,-10) covers both monitors but has its corners outside them, so
// it does not count. The extreme rows need sums wider than 32 bits: 2147483647 + 4294967295 is
// 6442450942, and -2147483648 + 2147483658 is 10, which lands on the first monitor.
INSTANTIATE_TEST_SUITE_P(
    Cases, CornerRule,
    ::testing::Values(
        CornerCase{"inside", 200, 120, 1280, 840, true},
        CornerCase{"top_left_on_origin_inclusive", 0, 0, 10, 10, true},
        CornerCase{"only_bottom_right_corner_inside", -100, -100, 101, 101, true},
        CornerCase{"bottom_right_corner_on_left_and_top_edge", -100, -100, 100, 100, true},
        CornerCase{"ends_just_before_monitor", -100, -100, 99, 99, false},
        CornerCase{"left_corners_on_right_edge_of_second_exclusive", 3200, 0, 100, 100, false},
        CornerCase{"left_corners_just_inside_right_edge", 3199, 0, 100, 100, true},
        CornerCase{"top_corners_on_bottom_edge_exclusive", 0, 1080, 100, 100, false},
        CornerCase{"below_second_monitor_only", 1920, 1024, 100, 100, false},
        CornerCase{"below_second_but_within_first_height", 1900, 1050, 100, 100, true},
        CornerCase{"on_second_monitor_only", 2000, 100, 800, 600, true},
        CornerCase{"far_away", 10000, 10000, 800, 600, false},
        CornerCase{"covers_monitors_with_no_corner_inside", -10, -10, 4000, 2000, false},
        CornerCase{"extremes_do_not_overflow", 2147483647, 2147483647, 4294967295u, 4294967295u, false},
        CornerCase{"negative_extreme_reaching_in", -2147483647 - 1, 0, 2147483648u + 10u, 10, true}),
    [](const ::testing::TestParamInfo<CornerCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(CornerRuleMonitors, NoMonitorMeansNoPlace) {
  EXPECT_FALSE(is_on_a_monitor(kExample, {}));
  // A monitor of zero width and height has no room for a corner, so it counts like no monitor.
  EXPECT_FALSE(is_on_a_monitor(kExample, {{0, 0, 0, 0}}));
}

}  // namespace
}  // namespace corvane::system
