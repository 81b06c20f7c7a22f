/*
 * Checks the UTF-8 helpers in both directions, from bytes to characters and back, and the repair
 * of malformed bytes. The cases sit at the edges of the encoding, where a wrong range check would
 * show first. The helpers are plain functions without shared state, so the tests do not depend on
 * order.
 */
#include "config/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::config {
namespace {

// An unfinished but so far valid sequence counts as one fault: F0 9F 98 gives one replacement.
// Where the second byte already cannot follow the first, each byte counts alone, so E0 80 80 gives
// three.
TEST(Utf8, SanitizeReplacesMaximalSubparts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"ascii", "ascii"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},    // truncated: one replacement
      {"\xF0\x9F\x98x", "\xEF\xBF\xBDx"},  // the byte that broke the sequence is kept
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"a\xFE\xFF"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(sanitize_utf8(input), expected);
  }
}

TEST(Utf8, DecodeAndAppendRoundTripEveryLength) {
  // One character of each encoded length, at the edges of each length's range.
  const std::pair<std::string_view, char32_t> cases[] = {
      {"\x01", U'\x01'},
      {"\x7F", U'\x7F'},
      {"\xC2\x80", U'\x80'},
      {"\xDF\xBF", U'\x7FF'},
      {"\xE0\xA0\x80", U'\x800'},
      {"\xEF\xBF\xBD", U'\xFFFD'},
      {"\xF0\x90\x80\x80", U'\x10000'},
      {"\xF4\x8F\xBF\xBF", U'\x10FFFF'},
  };
  for (const auto& [text, c] : cases) {
    const std::string bytes(text);
    EXPECT_EQ(decode_utf8(bytes), std::u32string(1, c)) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(utf8_length(c), bytes.size()) << static_cast<std::uint32_t>(c);
    // The text already in the string shows that append_utf8 adds to its target and does not
    // overwrite it.
    std::string out = "x";
    append_utf8(out, c);
    EXPECT_EQ(out, "x" + bytes) << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xF0\x9F\x98\x80z"), U"a\u00E9\U0001F600z");
}

// Both sides of each range are tested: 1F and space, "~" and 7F, 9F and A0. The line separator
// U+2028 does not count as a control character.
TEST(Utf8, ControlCharactersAreC0DelAndC1) {
  const std::pair<char32_t, bool> cases[] = {
      {U'\0', true},   {U'\t', true},   {U'\x1F', true}, {U' ', false},    {U'~', false},
      {U'\x7F', true}, {U'\x80', true}, {U'\x9F', true}, {U'\xA0', false}, {U'\x2028', false},
  };
  for (const auto& [c, control] : cases) EXPECT_EQ(is_control(c), control) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace corvane::config
