/*
 * Pins down how addresses are split, normalised, written back and decoded. parse_url gives either
 * the separate parts or nothing, and to_string and origin rebuild text from those parts, so each
 * accepted row checks the parts and both texts together. Percent decoding and form decoding are
 * checked side by side because they differ in their handling of "+", and parse_form_query builds
 * its pairs from form-decoded pieces. Input that breaks the address rules is refused whole,
 * whereas the decoders keep malformed escapes and replace bytes that are not UTF-8.
 */
#include "config/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {
namespace {

using std::nullopt;
using Str = std::optional<std::string>;
using Port = std::optional<std::uint16_t>;

// The optional fields keep a part that is absent (nullopt) apart from one that is present but
// empty (""). The path is a plain string because it is empty, not absent, when nothing is written.
struct ParseCase {
  std::string_view input;
  std::string scheme;
  Str userinfo;
  Str host;
  Port port;
  std::string path;
  Str query;
  Str fragment;
  std::string written;  // to_string()
  std::string origin;
};

// GoogleTest finds this overload through the namespace of ParseCase and uses it to show the
// parameter. Without it, a failing row would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.input; }

class ParseUrlTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrlTable, SplitsAndNormalises) {
  const ParseCase& c = GetParam();
  const auto url = parse_url(c.input);
  // Stops the row here on failure, because the checks below dereference the result.
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, c.scheme);
  EXPECT_EQ(url->userinfo, c.userinfo);
  // Letters are lowered, but not those inside a percent escape: "A%2Eb.Example" becomes
  // "a%2Eb.example". An IPv6 literal is lowered too and keeps its brackets, while the "[v1.AbC]"
  // form stays as written.
  EXPECT_EQ(url->host, c.host);
  // The port is compared as a number, so for https ":0443" is 443, the default, and becomes
  // nullopt, as does a bare ":". The same 443 under http is kept. Port 0 is a real value, distinct
  // from no port.
  EXPECT_EQ(url->port, c.port);
  // The path is neither decoded nor resolved: "/%7Euser/%2e%2E" keeps its escapes and its dot
  // segment. No "/" is added when the address ends after the host.
  EXPECT_EQ(url->path, c.path);
  EXPECT_EQ(url->query, c.query);
  EXPECT_EQ(url->fragment, c.fragment);
  EXPECT_EQ(url->to_string(), c.written);
  EXPECT_EQ(url->origin(), c.origin);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseUrlTable,
    ::testing::Values(
        ParseCase{"https://portal.example/", "https", nullopt, "portal.example", nullopt, "/", nullopt,
                  nullopt, "https://portal.example/", "https://portal.example"},
        ParseCase{"https://portal.example", "https", nullopt, "portal.example", nullopt, "", nullopt, nullopt,
                  "https://portal.example", "https://portal.example"},
        ParseCase{"HTTPS://Portal.EXAMPLE/Some/Path?Q=V#Frag", "https", nullopt, "portal.example", nullopt,
                  "/Some/Path", "Q=V", "Frag", "https://portal.example/Some/Path?Q=V#Frag",
                  "https://portal.example"},
        // Explicit default ports count as no port; other ports stay.
        ParseCase{"https://portal.example:443/x", "https", nullopt, "portal.example", nullopt, "/x", nullopt,
                  nullopt, "https://portal.example/x", "https://portal.example"},
        ParseCase{"http://portal.example:80/", "http", nullopt, "portal.example", nullopt, "/", nullopt,
                  nullopt, "http://portal.example/", "http://portal.example"},
        ParseCase{"http://portal.example:443/", "http", nullopt, "portal.example", 443, "/", nullopt, nullopt,
                  "http://portal.example:443/", "http://portal.example:443"},
        ParseCase{"https://portal.example:8443/a", "https", nullopt, "portal.example", 8443, "/a", nullopt,
                  nullopt, "https://portal.example:8443/a", "https://portal.example:8443"},
        ParseCase{"https://portal.example:0443/", "https", nullopt, "portal.example", nullopt, "/", nullopt,
                  nullopt, "https://portal.example/", "https://portal.example"},
        ParseCase{"https://portal.example:/", "https", nullopt, "portal.example", nullopt, "/", nullopt,
                  nullopt, "https://portal.example/", "https://portal.example"},
        ParseCase{"https://h:65535/", "https", nullopt, "h", 65535, "/", nullopt, nullopt, "https://h:65535/",
                  "https://h:65535"},
        ParseCase{"https://h:0/", "https", nullopt, "h", 0, "/", nullopt, nullopt, "https://h:0/",
                  "https://h:0"},
        // User information is kept, and the host is what follows the "@".
        ParseCase{"https://portal.example@evil.example/", "https", "portal.example", "evil.example", nullopt,
                  "/", nullopt, nullopt, "https://portal.example@evil.example/", "https://evil.example"},
        ParseCase{"https://User:Pw@Evil.Example:443/", "https", "User:Pw", "evil.example", nullopt, "/",
                  nullopt, nullopt, "https://User:Pw@evil.example/", "https://evil.example"},
        ParseCase{"https://@h/", "https", "", "h", nullopt, "/", nullopt, nullopt, "https://@h/",
                  "https://h"},
        // IP literals.
        ParseCase{"https://[::1]:8443/", "https", nullopt, "[::1]", 8443, "/", nullopt, nullopt,
                  "https://[::1]:8443/", "https://[::1]:8443"},
        ParseCase{"http://[2001:DB8::A]/", "http", nullopt, "[2001:db8::a]", nullopt, "/", nullopt, nullopt,
                  "http://[2001:db8::a]/", "http://[2001:db8::a]"},
        ParseCase{"http://[v1.AbC]/", "http", nullopt, "[v1.AbC]", nullopt, "/", nullopt, nullopt,
                  "http://[v1.AbC]/", "http://[v1.AbC]"},
        ParseCase{"http://127.0.0.1:8080/", "http", nullopt, "127.0.0.1", 8080, "/", nullopt, nullopt,
                  "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        // Percent escapes stay as written, in the host too.
        ParseCase{"https://A%2Eb.Example/%7Euser/%2e%2E?q=%41#%42", "https", nullopt, "a%2Eb.example",
                  nullopt, "/%7Euser/%2e%2E", "q=%41", "%42",
                  "https://a%2Eb.example/%7Euser/%2e%2E?q=%41#%42", "https://a%2Eb.example"},
        // Present but empty query and fragment differ from absent ones.
        ParseCase{"https://h/p?#", "https", nullopt, "h", nullopt, "/p", "", "", "https://h/p?#",
                  "https://h"},
        ParseCase{"https://h?x", "https", nullopt, "h", nullopt, "", "x", nullopt, "https://h?x",
                  "https://h"},
        ParseCase{"https://h#?x", "https", nullopt, "h", nullopt, "", nullopt, "?x", "https://h#?x",
                  "https://h"},
        ParseCase{"https://h/a?b?c#d?e/f", "https", nullopt, "h", nullopt, "/a", "b?c", "d?e/f",
                  "https://h/a?b?c#d?e/f", "https://h"},
        // Characters a web engine leaves unescaped after the authority are accepted as written.
        ParseCase{"https://h/a|b^c?q={x}[y]\\`#f#g", "https", nullopt, "h", nullopt, "/a|b^c", "q={x}[y]\\`",
                  "f#g", "https://h/a|b^c?q={x}[y]\\`#f#g", "https://h"},
        // Addresses without an authority.
        ParseCase{"about:blank", "about", nullopt, nullopt, nullopt, "blank", nullopt, nullopt, "about:blank",
                  "null"},
        ParseCase{"about:blank#x", "about", nullopt, nullopt, nullopt, "blank", nullopt, "x", "about:blank#x",
                  "null"},
        ParseCase{"About:srcdoc", "about", nullopt, nullopt, nullopt, "srcdoc", nullopt, nullopt,
                  "about:srcdoc", "null"},
        ParseCase{"corvane:signin?t=x", "corvane", nullopt, nullopt, nullopt, "signin", "t=x", nullopt,
                  "corvane:signin?t=x", "null"},
        ParseCase{"corvane://signin?t=x", "corvane", nullopt, "signin", nullopt, "", "t=x", nullopt,
                  "corvane://signin?t=x", "corvane://signin"},
        ParseCase{"CORVANE://SignIn/?t=AbC", "corvane", nullopt, "signin", nullopt, "/", "t=AbC", nullopt,
                  "corvane://signin/?t=AbC", "corvane://signin"},
        ParseCase{"mailto:someone@example.org?subject=Hi", "mailto", nullopt, nullopt, nullopt,
                  "someone@example.org", "subject=Hi", nullopt, "mailto:someone@example.org?subject=Hi",
                  "null"},
        ParseCase{"data:text/plain,hello", "data", nullopt, nullopt, nullopt, "text/plain,hello", nullopt,
                  nullopt, "data:text/plain,hello", "null"},
        ParseCase{"file:///", "file", nullopt, "", nullopt, "/", nullopt, nullopt, "file:///", "null"},
        ParseCase{"file:///etc/passwd", "file", nullopt, "", nullopt, "/etc/passwd", nullopt, nullopt,
                  "file:///etc/passwd", "null"},
        ParseCase{"corvane-app://localhost/index.html", "corvane-app", nullopt, "localhost", nullopt,
                  "/index.html", nullopt, nullopt, "corvane-app://localhost/index.html",
                  "corvane-app://localhost"},
        ParseCase{"blob:https://h/1234", "blob", nullopt, nullopt, nullopt, "https://h/1234", nullopt,
                  nullopt, "blob:https://h/1234", "null"}));

// Refusal depends on where a character stands. "|", "{" and a backslash pass in the part after the
// authority, as the table above shows, but not in the host or port. "<", a double quote, white
// space, raw non-ASCII bytes and incomplete escapes are refused even in the path. White space at
// either end is not trimmed first. The port limit is tested just past 65535 and also with a number
// too long for 64 bits, which must not wrap round to a valid port.
TEST(ParseUrl, RejectsWhatIsNotAnAbsoluteAddress) {
  for (std::string_view bad : {
           "",
           " ",
           "/relative/path",
           "relative",
           "//portal.example/",
           "?q",
           "#f",
           ":nothing",
           "1http://h/",
           "https://h:65536/",
           "https://h:99999999999999999999/",
           "https://h:-1/",
           "https://h:8a/",
           "https://h/ space",
           " https://h/",
           "https://h/\n",
           "https://[::1/",
           "https://[zz::1]/",
           "https://h/%",
           "https://h/%zz",
           "https://h/\xC3\xA9",
           "https://a b/",
           "ht tp://h/",
           "https://h/<script>",
           "https://h/\"q\"",
           "https://evil.example\\@h/",
           "https://h|x/",
           "https://{h}/",
           "https://h:80|/",
       }) {
    // The quotes in the message make the empty and blank inputs visible.
    EXPECT_FALSE(parse_url(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(ParseUrl, EmbeddedNulIsRejectedRatherThanCut) {
  const std::string text("https://h/a\0b", 13);
  EXPECT_FALSE(parse_url(text).has_value());
}

TEST(ParseUrl, OutputReparsesToTheSameParts) {
  for (std::string_view text : {"HTTPS://User@Portal.Example:443/A/%2F?q=1&r=%20#F", "about:blank#x",
                                "corvane://signin?t=x", "mailto:a@b", "file:///", "http://[::1]:80/"}) {
    const auto first = parse_url(text);
    ASSERT_TRUE(first.has_value()) << text;
    const auto again = parse_url(first->to_string());
    ASSERT_TRUE(again.has_value()) << text;
    EXPECT_EQ(again->to_string(), first->to_string());
    EXPECT_EQ(again->host, first->host);
    EXPECT_EQ(again->port, first->port);
    EXPECT_EQ(again->path, first->path);
  }
}

// There are two expected results for each input because form decoding also turns "+" into a space.
struct DecodeCase {
  std::string_view input;
  std::string percent;  // percent_decode
  std::string form;     // form_decode
};

// A "%" without two hex digits after it stays, and reading goes on at the very next character, so
// "%%41" gives "%A". In form decoding an escaped plus must not be seen as a written one: "a%2Bb"
// gives "a+b". UTF-8 is checked on the decoded bytes: "%C3" alone is an unfinished sequence and
// becomes one replacement character, while the "+" in "%C3+" survives. "%00" yields a real NUL,
// hence the strings of explicit length.
TEST(Decoding, PercentAndFormTable) {
  const DecodeCase cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a+b", "a+b", "a b"},
      {"a%2Bb", "a+b", "a+b"},  // an escaped plus stays a plus in form decoding
      {"%2D%2d", "--", "--"},
      {"%41%42c", "ABc", "ABc"},
      {"%zz", "%zz", "%zz"},
      {"%", "%", "%"},
      {"%4", "%4", "%4"},
      {"100%", "100%", "100%"},
      {"%%41", "%A", "%A"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%E2%82%AC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"%FF", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"%C3+", "\xEF\xBF\xBD+", "\xEF\xBF\xBD "},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/"
      {"%00", std::string("\0", 1), std::string("\0", 1)},
      {"a%20b+c", "a b+c", "a b c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.input), c.percent) << c.input;
    EXPECT_EQ(form_decode(c.input), c.form) << c.input;
  }
}

// The UTF-8 repair covers the whole result, not only the bytes that came from escapes.
TEST(Decoding, RawInvalidBytesAreReplacedToo) { EXPECT_EQ(percent_decode("a\xFF"), "a\xEF\xBF\xBD"); }

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splitting comes before decoding, so an escaped "&" or "=" could not act as a separator. Each
// piece is cut at its first "=", which leaves "a=b" as the value in "t=a=b". Empty pieces between
// "&" signs vanish, but "=v" is kept with an empty name. Repeated names stay as separate pairs in
// their written order, and ";" does not separate pairs.
TEST(FormQuery, SplitsIntoPairsTable) {
  const std::pair<std::string_view, Pairs> cases[] = {
      {"", {}},
      {"&&", {}},
      {"t=abc", {{"t", "abc"}}},
      {"t", {{"t", ""}}},
      {"t=", {{"t", ""}}},
      {"=v", {{"", "v"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"t=a=b", {{"t", "a=b"}}},
      {"next=%2Fx&t=1&t=2", {{"next", "/x"}, {"t", "1"}, {"t", "2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%74=%2D", {{"t", "-"}}},
      {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
      {"a;b=c", {{"a;b", "c"}}},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(parse_form_query(query), expected) << query;
  }
}

}  // namespace
}  // namespace corvane::config
