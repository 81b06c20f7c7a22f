// Protocol text (header names, schemes, hosts, hex digits, numbers in JSON) reads the same in
// every locale. The Turkish one is the test: there the C library lower-cases 'I' to 'I' (its
// dotless 'ı' has no single byte), so a header compared through it is never found.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "bridge/script_json.h"
#include "config/url.h"
#include "support/skip_or_fail.h"
#include "support/turkish_locale.h"

namespace corvane {
namespace {

class TurkishProtocolText : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_SKIP_UNLESS(turkish_.active(),
                        "the tr_TR.UTF-8 locale cannot be made (localedef and the "
                        "locales package: scripts/install-deps)");
    // The locale is really in force: the C library gives its Turkish answers.
    ASSERT_EQ(std::tolower('I'), 'I');
    ASSERT_EQ(std::toupper('i'), 'i');
  }

  test::TurkishLocale turkish_;
};

TEST_F(TurkishProtocolText, LetterCaseIsAsciiOnly) {
  EXPECT_EQ(base::ascii_lower("Corvane-Invoke-Key"), "corvane-invoke-key");
  EXPECT_EQ(base::ascii_lower("CONTENT-TYPE: Text/Plain"), "content-type: text/plain");
  // Bytes outside ASCII are left as they are, never folded to or from a letter.
  EXPECT_EQ(base::ascii_lower("\xC4\xB0I\xC4\xB1"), "\xC4\xB0i\xC4\xB1");
  EXPECT_EQ(base::ascii_upper('i'), 'I');
  EXPECT_EQ(base::ascii_upper('\xB1'), '\xB1');

  struct Pair {
    std::string a, b;
    bool equal;
  };
  const std::vector<Pair> pairs = {
      {"Content-Length", "content-length", true},
      {"ACCEPT", "accept", true},
      {"LINK", "link", true},
      {"I", "\xC4\xB1", false},  // 'I' and dotless 'ı'
      {"\xC4\xB0", "i", false},  // dotted 'İ' and 'i'
      {"accept", "accepts", false},
      {"", "", true},
  };
  for (const auto& p : pairs) EXPECT_EQ(base::ascii_iequals(p.a, p.b), p.equal) << p.a << " / " << p.b;
}

TEST_F(TurkishProtocolText, CharacterClassesAndHexDigitsAreAsciiOnly) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    EXPECT_EQ(base::is_ascii_alpha(ch), letter) << c;
    EXPECT_EQ(base::is_ascii_digit(ch), digit) << c;
    EXPECT_EQ(base::is_ascii_alnum(ch), letter || digit) << c;
    const int hex = digit                    ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
    EXPECT_EQ(base::ascii_hex_value(ch), hex) << c;
  }
}

TEST_F(TurkishProtocolText, AddressesAndJsonNumbersReadAsEverywhere) {
  const auto url = config::parse_url("HTTPS://PORTAL.MARROWBYCORVANE.COM/%7Ecases/NEW");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "portal.marrowbycorvane.com");
  EXPECT_EQ(config::percent_decode("%7e%7E%4A"), "~~J");

  // The decimal separator here is ','; JSON keeps '.' both ways.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(bridge::answer_json(nlohmann::json::parse(R"({"share":0.25,"n":-1.5e3})")),
            R"({"n":-1500.0,"share":0.25})");
}

}  // namespace
}  // namespace corvane
