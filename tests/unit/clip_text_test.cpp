/*
 * Fixes the behaviour of three helpers. A table drives clip_text through lengths, control
 * characters and encodings, tooltip_text is checked for its wording by count, and Guarded is
 * checked for refusing nested locks and for what an exception leaves behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "portal/attention_guarded.h"
#include "portal/attention_text.h"

namespace corvane::portal {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts characters, not bytes: five two-byte characters fit a limit of 5.
struct ClipCase {
  const char* what;
  std::string text;
  std::size_t max;
  std::string expected;
};

// The limit is applied to the text before controls are removed, and the ellipsis comes on top of
// it. "abc\n" has 4 characters against a limit of 3, so it keeps "abc" and gains the ellipsis
// although only three visible characters existed. Four line feeds with limit 2 leave the ellipsis
// alone.
TEST(ClipText, Table) {
  const std::string e = "\u2026";
  const ClipCase cases[] = {
      {"short", "Hello", 10, "Hello"},
      {"empty", "", 5, ""},
      {"exactly the limit", repeat("a", 160), 160, repeat("a", 160)},
      {"one over", repeat("a", 161), 160, repeat("a", 160) + e},
      {"200 characters", repeat("b", 200), 160, repeat("b", 160) + e},
      {"line break removed, words join", "two\nlines", 80, "twolines"},
      {"tab and CR removed", "a\tb\r\nc", 80, "abc"},
      {"DEL and C1 controls removed",
       "a\x7f"
       "b\xC2\x80"
       "c\xC2\x9F"
       "d",
       80, "abcd"},
      {"NBSP kept (not a control)",
       "a\xC2\xA0"
       "b",
       80,
       "a\xC2\xA0"
       "b"},
      {"multi-byte counted as characters", repeat("\xC3\xA9", 5), 5, repeat("\xC3\xA9", 5)},
      {"multi-byte clipped on a character boundary", repeat("\xE2\x82\xAC", 6), 4,
       repeat("\xE2\x82\xAC", 4) + e},
      {"astral characters", repeat("\xF0\x9F\x98\x80", 3), 2, repeat("\xF0\x9F\x98\x80", 2) + e},
      {"controls count towards the original length", "abc\n", 3, "abc" + e},
      {"all controls over the limit", "\n\n\n\n", 2, e},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xFF"
       "b",
       80,
       "a\xEF\xBF\xBD"
       "b"},
      {"limit zero", "abc", 0, e},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.text, c.max), c.expected) << c.what;
}

TEST(TooltipText, SingularPluralAndZero) {
  EXPECT_EQ(tooltip_text(0), "Corvane Portal");
  EXPECT_EQ(tooltip_text(1), "Corvane Portal \xE2\x80\x94 1 unread alert");
  EXPECT_EQ(tooltip_text(2), "Corvane Portal \xE2\x80\x94 2 unread alerts");
  EXPECT_EQ(tooltip_text(999), "Corvane Portal \xE2\x80\x94 999 unread alerts");
}

TEST(Guarded, RefusesNestingAndReportsABrokenLock) {
  Guarded<int> a(1);
  Guarded<int> b(2);
  bool inner_ran = false;
  // A refused inner lock tests false, so the result is 1 + 0 = 1. Had it been granted, the result
  // would be 101.
  const auto outer = a.with_lock([&](int& va) {
    // Taking a second guarded lock while one is held is refused, not waited for.
    const bool inner = b.with_lock([&](int&) { inner_ran = true; });
    return va + (inner ? 100 : 0);
  });
  EXPECT_EQ(outer, 1);
  EXPECT_FALSE(inner_ran);
  EXPECT_EQ(b.with_lock([](int& v) { return v; }), 2);  // usable again afterwards

  // The exception reaches the caller and leaves this lock refusing later calls, for callbacks with
  // and without a result. The last check shows that the other lock still works, so unwinding also
  // ended the state that refuses nesting.
  EXPECT_THROW(a.with_lock([](int&) { throw 42; }), int);
  EXPECT_FALSE(a.with_lock([](int& v) { return v; }));
  EXPECT_FALSE(a.with_lock([](int&) {}));
  EXPECT_EQ(b.with_lock([](int& v) { return v; }), 2);
}

}  // namespace
}  // namespace corvane::portal
