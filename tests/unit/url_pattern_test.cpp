/*
 * Checks two matchers: the URL patterns that are compiled before use, and the shell-style patterns
 * that are compared directly with a label. A URL pattern goes through UrlPattern::compile, which
 * gives either a pattern or an error, and only a compiled pattern is then asked whether it matches
 * an address. The tables fix both sides of each rule, so a change that widens a pattern fails just
 * as one that narrows it does. One further test compiles the pattern built from the configuration,
 * tying the matcher to the configured origin.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/label_pattern.h"
#include "bridge/url_pattern.h"
#include "config/configuration.h"

namespace corvane::bridge {
namespace {

struct PatternCase {
  const char* pattern;
  const char* address;
  bool matches;
};

class UrlPatternTable : public ::testing::TestWithParam<PatternCase> {};

// Each row compiles its own pattern, so rows share no state and can run in any order.
TEST_P(UrlPatternTable, Matches) {
  const auto& c = GetParam();
  const auto pattern = UrlPattern::compile(c.pattern);
  // This has to be an ASSERT: the next line dereferences the result, which holds no pattern when
  // compile failed. The error text is read only on that failure.
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_EQ(pattern->matches(std::string_view(c.address)), c.matches) << c.pattern << " vs " << c.address;
}

// The host is compared as a whole, without regard to case: "PORTAL.example.com" matches, while a
// name in front ("sub.") or behind (".evil.test") does not. Ports are compared after the scheme's
// default is applied, so for https ":443" equals no port and 8443 differs from both. User info in
// the address is ignored unless the pattern writes some, as the "me@" rows do.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlPatternTable,
    ::testing::Values(
        // Production-style origin: default port only.
        PatternCase{"https://portal.example.com/*", "https://portal.example.com/", true},
        PatternCase{"https://portal.example.com/*", "https://portal.example.com", true},
        PatternCase{"https://portal.example.com/*", "https://portal.example.com/a/b?x=1#top", true},
        PatternCase{"https://portal.example.com/*", "https://portal.example.com:443/feed", true},
        PatternCase{"https://portal.example.com/*", "https://PORTAL.example.com/feed", true},
        PatternCase{"https://portal.example.com/*", "https://user:pw@portal.example.com/", true},
        PatternCase{"https://portal.example.com/*", "https://portal.example.com:8443/", false},
        PatternCase{"https://portal.example.com/*", "http://portal.example.com/", false},
        PatternCase{"https://portal.example.com/*", "https://sub.portal.example.com/", false},
        PatternCase{"https://portal.example.com/*", "https://portal.example.com.evil.test/", false},
        PatternCase{"https://portal.example.com/*", "https://evil.test/portal.example.com/", false},
        PatternCase{"https://portal.example.com/*", "https://other.example.com/", false},
        PatternCase{"https://portal.example.com/*", "corvane-app://localhost/index.html", false},
        PatternCase{"https://portal.example.com/*", "not a url", false},
        // Development origin with a port: that port only.
        PatternCase{"https://localhost:8443/*", "https://localhost:8443/", true},
        PatternCase{"https://localhost:8443/*", "https://localhost:8443", true},
        PatternCase{"https://localhost:8443/*", "https://localhost/", false},
        PatternCase{"https://localhost:8443/*", "https://localhost:443/", false},
        PatternCase{"https://localhost:8443/*", "https://localhost:8444/", false},
        PatternCase{"https://localhost:8443/*", "http://localhost:8443/", false},
        // An explicit default port in the pattern means the default port.
        PatternCase{"https://portal.example.com:443/*", "https://portal.example.com/", true},
        // Empty or "/" path matches any path; a written path is matched literally with "*".
        PatternCase{"https://portal.example.com", "https://portal.example.com/deep/path", true},
        PatternCase{"https://portal.example.com/", "https://portal.example.com/deep/path", true},
        PatternCase{"https://portal.example.com/app/*", "https://portal.example.com/app/x", true},
        PatternCase{"https://portal.example.com/app/*", "https://portal.example.com/other", false},
        // Written query and fragment are matched; absent ones match anything.
        PatternCase{"https://portal.example.com/*?a=*", "https://portal.example.com/?a=1", true},
        PatternCase{"https://portal.example.com/*?a=*", "https://portal.example.com/?b=1", false},
        PatternCase{"https://portal.example.com/*#top", "https://portal.example.com/#bottom", false},
        // Written user info is matched exactly.
        PatternCase{"https://me@portal.example.com/*", "https://me@portal.example.com/", true},
        PatternCase{"https://me@portal.example.com/*", "https://you@portal.example.com/", false}));

TEST(UrlPattern, RefusesSyntaxBeyondTheRestrictedForm) {
  // In order: no scheme, no host, a wildcard in the host, a wildcard port, a port above 65535, a
  // named group, a regular expression group, a wildcard in the scheme and a brace group. Each must
  // fail to compile, not turn into a pattern that matches literally or too widely.
  for (const char* text : {"portal.example.com/*", "https://", "https://*.example.com/*", "https://host:*/",
                           "https://host:99999/", "https://host/:id", "https://host/(a|b)", "ht*tp://host/",
                           "https://host/{a}"}) {
    EXPECT_FALSE(UrlPattern::compile(text)) << text;
  }
}

TEST(UrlPattern, TheCapabilityPatternFollowsTheBuildOrigin) {
  const auto pattern = UrlPattern::compile(config::capability_pattern());
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->source(), std::string(config::kPortalOrigin) + "/*");
  EXPECT_TRUE(pattern->matches(std::string(config::kPortalOrigin) + "/notifications"));
  // Only the scheme is swapped here while the host stays the same, so this fails if a pattern ever
  // ignores the scheme.
  EXPECT_FALSE(pattern->matches(std::string("http://") + std::string(config::kPortalHost) + "/"));
}

struct LabelCase {
  const char* pattern;
  const char* label;
  bool matches;
};

// A pattern must cover the whole label, with case counting: "m*n" refuses "mainx" and "main"
// refuses "Main". "*" may stand for nothing, but "?" takes exactly one character, so "m?in"
// refuses "min". A "[" that is never closed is an ordinary character. The last label has no "b",
// so a matcher that retries every way to share the letters among the stars would do a great deal
// of work before it could fail.
TEST(LabelPattern, ShellStyleWildcards) {
  const LabelCase cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"*", "anything", true},
      {"ma*", "main", true},
      {"*in", "main", true},
      {"m*n", "main", true},
      {"m*n", "mainx", false},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[", "[", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " / " << c.label;
}

}  // namespace
}  // namespace corvane::bridge
