/*
 * Checks that version text is split into its parts strictly and that two versions are ranked as
 * Semantic Versioning lays down. The tests feed text through parse_semver and pass the results to
 * compare_precedence, which ignores build metadata, or to differs, which takes it into account.
 * strip_leading_v works on raw text, since the parser itself refuses a leading v.
 */
#include "updates/semver.h"

#include <gtest/gtest.h>

namespace corvane::updates {
namespace {

// A version that fails to parse is recorded as a failure and replaced by a default one, so the
// test goes on.
SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVer, ParsesAllParts) {
  const auto x = v("1.22.333-beta.1.x-y+build.7.sha-1");
  EXPECT_EQ(x.major, 1u);
  EXPECT_EQ(x.minor, 22u);
  EXPECT_EQ(x.patch, 333u);
  EXPECT_EQ(x.pre_release, (std::vector<std::string>{"beta", "1", "x-y"}));
  EXPECT_EQ(x.build, (std::vector<std::string>{"build", "7", "sha-1"}));
  EXPECT_EQ(x.to_string(), "1.22.333-beta.1.x-y+build.7.sha-1");
  // The largest 64-bit number still fits; one more, ending in 616, is refused below instead of
  // wrapping to 0.
  EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615u);
}

TEST(SemVer, RejectsMalformedVersions) {
  for (const char* bad : {"",
                          "1",
                          "1.2",
                          "1.2.3.4",
                          "01.2.3",
                          "1.02.3",
                          "1.2.03",
                          "1.2.3-",
                          "1.2.3+",
                          "1.2.3-a..b",
                          "1.2.3-01",
                          "1.2.3-a_b",
                          "1.2.3+a..b",
                          "v1.2.3",
                          " 1.2.3",
                          "1.2.3 ",
                          "1.2.-3",
                          "18446744073709551616.0.0",
                          "1.2.3-beta+",
                          "a.b.c"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  // Leading zeros are fine in build metadata and in alphanumeric pre-release identifiers.
  EXPECT_TRUE(parse_semver("1.2.3+001"));
  EXPECT_TRUE(parse_semver("1.2.3-0a"));
}

// All leading lower-case letters v go, but not a capital one and not one further on.
TEST(SemVer, StripsEveryLeadingV) {
  EXPECT_EQ(strip_leading_v("v0.1.2"), "0.1.2");
  EXPECT_EQ(strip_leading_v("vvv0.1.2"), "0.1.2");
  EXPECT_EQ(strip_leading_v("0.1.2-v1"), "0.1.2-v1");
  EXPECT_EQ(strip_leading_v("V0.1.2"), "V0.1.2");
}

TEST(SemVer, PrecedenceFollowsTheStandardsOrder) {
  // Each version ranks strictly below the next (the list from the standard, plus more).
  const char* ordered[] = {"0.1.0",
                           "0.1.1",
                           "0.1.2-beta.1",
                           "0.1.2",
                           "1.0.0-alpha",
                           "1.0.0-alpha.1",
                           "1.0.0-alpha.beta",
                           "1.0.0-beta",
                           "1.0.0-beta.2",
                           "1.0.0-beta.11",
                           "1.0.0-rc.1",
                           "1.0.0",
                           "1.0.1",
                           "1.1.0",
                           "2.0.0",
                           "10.0.0"};
  // Both directions are checked, so a comparison that gave less for every pair would fail.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(compare_precedence(v(ordered[i]), v(ordered[i + 1])) < 0)
        << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_precedence(v(ordered[i + 1]), v(ordered[i])) > 0)
        << ordered[i + 1] << " > " << ordered[i];
  }
}

// Digit-only identifiers compare as numbers however long they are, so 2 ranks below one that would
// not fit in 64 bits. Against an identifier with letters a number ranks lower whatever its size,
// and when one list is the start of the other, the shorter ranks lower.
TEST(SemVer, NumericIdentifiersCompareByValueAndBelowAlphanumeric) {
  EXPECT_TRUE(compare_precedence(v("1.0.0-9"), v("1.0.0-10")) < 0);
  EXPECT_TRUE(compare_precedence(v("1.0.0-99999999999999999999999"), v("1.0.0-a")) < 0);
  EXPECT_TRUE(compare_precedence(v("1.0.0-2"), v("1.0.0-99999999999999999999999")) < 0);
  EXPECT_TRUE(compare_precedence(v("1.0.0-B"), v("1.0.0-a")) < 0);  // byte order
  EXPECT_TRUE(compare_precedence(v("1.0.0-a.1"), v("1.0.0-a.1.0")) < 0);
}

TEST(SemVer, BuildMetadataCountsOnlyForDiffers) {
  const auto a = v("0.1.2+build.1");
  const auto b = v("0.1.2+build.2");
  const auto c = v("0.1.2");
  EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(a, c), std::strong_ordering::equal);
  EXPECT_TRUE(differs(a, b));
  EXPECT_TRUE(differs(a, c));
  EXPECT_FALSE(differs(a, v("0.1.2+build.1")));
  EXPECT_TRUE(differs(v("0.1.2-rc.1"), c));
}

}  // namespace
}  // namespace corvane::updates
