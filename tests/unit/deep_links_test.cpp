/*
 * Covers the way of a deep link through the app's helpers. launch_urls picks the links out of the
 * program arguments, new_url_payload and parse_new_url_payload carry them as JSON, sign_in_token
 * takes the token from a link, and finish_address puts it into a portal address. Most cases are
 * table rows run by parameterised tests, where an empty optional means the input must be refused.
 */
#include "portal/deep_links.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/configuration.h"

namespace corvane::portal {
namespace {

// These four sit on both sides of the length limits: 20 and 4096 characters are accepted, 19 and
// 4097 are not. The later ones are built from the earlier ones, so their order matters.
const std::string kToken20 = "abcdefghijKLMNOPQR01";
const std::string kToken19 = kToken20.substr(0, 19);
const std::string kToken4096 = std::string(4095, 'x') + "9";
const std::string kToken4097 = kToken4096 + "z";

// GoogleTest puts this into the test's name, so a case name must be unique within its table and
// hold only letters, digits and underscores.
template <class C>
std::string case_name(const ::testing::TestParamInfo<C>& param_info) {
  return param_info.param.name;
}

// The query is appended as it stands, so a case writes its own percent escapes.
std::string link(const std::string& query) { return "corvane://signin?" + query; }

struct TokenCase {
  std::string name;
  std::string url;
  std::optional<std::string> token;
};

// GoogleTest calls this to describe the parameter. Printing the name keeps raw bytes and addresses
// of over 4000 characters out of the test output.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class SignInToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(SignInToken, IsReadFromTheFirstTPair) { EXPECT_EQ(sign_in_token(GetParam().url), GetParam().token); }

INSTANTIATE_TEST_SUITE_P(Lengths, SignInToken,
                         ::testing::Values(TokenCase{"twenty", link("t=" + kToken20), kToken20},
                                           TokenCase{"nineteen", link("t=" + kToken19), std::nullopt},
                                           TokenCase{"max", link("t=" + kToken4096), kToken4096},
                                           TokenCase{"over_max", link("t=" + kToken4097), std::nullopt},
                                           TokenCase{"empty", link("t="), std::nullopt},
                                           TokenCase{"bare_t", link("t"), std::nullopt}),
                         case_name<TokenCase>);

// The characters are judged after decoding. "%2D" becomes a dash and is accepted, while "%2F"
// becomes a slash and is refused just like a plain one. A plus sign decodes to a space, so it
// fails as well. Letters, digits, dot, underscore and dash pass.
INSTANTIATE_TEST_SUITE_P(
    Characters, SignInToken,
    ::testing::Values(TokenCase{"punctuation", link("t=abc.DEF_ghi-0123456789"), "abc.DEF_ghi-0123456789"},
                      TokenCase{"escaped_plus", link("t=" + kToken20 + "%2B"), std::nullopt},
                      TokenCase{"plus_is_space", link("t=abcdefghij+klmnopqrst"), std::nullopt},
                      TokenCase{"slash", link("t=abcdefghij/klmnopqrst"), std::nullopt},
                      TokenCase{"escaped_slash", link("t=abcdefghij%2Fklmnopqrst"), std::nullopt},
                      TokenCase{"equals", link("t=abcdefghij=klmnopqrst"), std::nullopt},
                      TokenCase{"tilde", link("t=abcdefghij~klmnopqrst"), std::nullopt},
                      TokenCase{"space", link("t=abcdefghij%20klmnopqrst"), std::nullopt},
                      TokenCase{"non_ascii", link("t=abcdefghij%C3%A9klmnopqrst"), std::nullopt},
                      TokenCase{"invalid_utf8", link("t=abcdefghij%FFklmnopqrst"), std::nullopt},
                      TokenCase{"nul", link("t=abcdefghij%00klmnopqrst"), std::nullopt},
                      TokenCase{"escaped_dash", link("t=abcdefghij%2Dklmnopqrst"), "abcdefghij-klmnopqrst"},
                      TokenCase{"escaped_letter", link("t=%41bcdefghijklmnopqrst"), "Abcdefghijklmnopqrst"}),
    case_name<TokenCase>);

// Only the first pair whose decoded name is exactly "t" counts, and there is no second try. In
// "t=short&t=..." the short value is refused although a valid token follows, and a bare "t" uses
// up the chance in the same way. "%74" decodes to "t" and matches, but "t+" decodes to "t" with a
// space and does not.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SignInToken,
    ::testing::Values(TokenCase{"second_t_not_considered", link("t=short&t=" + kToken20), std::nullopt},
                      TokenCase{"first_t_wins", link("t=" + kToken20 + "&t=bad"), kToken20},
                      TokenCase{"bare_t_first", link("t&t=" + kToken20), std::nullopt},
                      TokenCase{"other_pairs_first", link("next=%2Fadmin&x=1&t=" + kToken20), kToken20},
                      TokenCase{"empty_pieces", link("&&t=" + kToken20 + "&"), kToken20},
                      TokenCase{"escaped_name", link("%74=" + kToken20), kToken20},
                      TokenCase{"upper_case_name", link("T=" + kToken20), std::nullopt},
                      TokenCase{"spaced_name", link("t+=" + kToken20), std::nullopt},
                      TokenCase{"no_query", "corvane://signin", std::nullopt},
                      TokenCase{"in_fragment", "corvane://signin#t=" + kToken20, std::nullopt},
                      TokenCase{"fragment_after", link("t=" + kToken20 + "#more"), kToken20}),
    case_name<TokenCase>);

INSTANTIATE_TEST_SUITE_P(
    Addresses, SignInToken,
    ::testing::Values(
        TokenCase{"no_slashes", "corvane:signin?t=" + kToken20, std::nullopt},
        TokenCase{"other_host", "corvane://other?t=" + kToken20, std::nullopt},
        TokenCase{"upper_case_host", "corvane://SIGNIN?t=" + kToken20, std::nullopt},
        TokenCase{"escaped_host", "corvane://sign%69n?t=" + kToken20, std::nullopt},
        TokenCase{"longer_host", "corvane://signin.example?t=" + kToken20, std::nullopt},
        TokenCase{"upper_case_scheme", "CORVANE://signin?t=" + kToken20, kToken20},
        TokenCase{"path_ignored", "corvane://signin/somewhere?t=" + kToken20, kToken20},
        TokenCase{"userinfo_and_port", "corvane://me@signin:99/x?t=" + kToken20, kToken20},
        TokenCase{"userinfo_named_signin", "corvane://signin@other?t=" + kToken20, std::nullopt},
        TokenCase{"https", "https://signin/?t=" + kToken20, std::nullopt},
        TokenCase{"portal_finish", std::string(config::kPortalOrigin) + "/?t=" + kToken20, std::nullopt},
        TokenCase{"unparsable", "corvane://signin?t=" + kToken20 + " x", std::nullopt},
        TokenCase{"empty", "", std::nullopt}),
    case_name<TokenCase>);

// The token goes into the query unescaped. The characters that sign_in_token accepts need no
// escaping there.
TEST(FinishAddress, IsTheOriginsFinishPageWithTheToken) {
  EXPECT_EQ(finish_address(kToken20),
            std::string(config::kPortalOrigin) + "/auth/desktop/finish?t=" + kToken20);
  EXPECT_EQ(finish_address("abcdefghij-klmnopqrst"),
            std::string(config::kPortalOrigin) + "/auth/desktop/finish?t=abcdefghij-klmnopqrst");
}

// An empty list and an empty optional differ: "[]" is a valid delivery of no addresses, while the
// empty optional is a refusal.
struct PayloadCase {
  std::string name;
  std::string json;
  std::optional<std::vector<std::string>> urls;
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class NewUrlPayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(NewUrlPayload, AcceptsOnlyAnArrayOfUrls) {
  EXPECT_EQ(parse_new_url_payload(GetParam().json), GetParam().urls);
}

using Urls = std::vector<std::string>;

// One bad element refuses the whole array, so a caller never gets part of a delivery. Whitespace
// around the JSON tokens is fine, but a space inside the string before the scheme is not. The last
// row nests 100000 arrays, which must end in a refusal and not in an exhausted stack.
INSTANTIATE_TEST_SUITE_P(
    Table, NewUrlPayload,
    ::testing::Values(
        PayloadCase{"two", R"(["corvane://signin?t=abc", "https://example.com/"])",
                    Urls{"corvane://signin?t=abc", "https://example.com/"}},
        PayloadCase{"empty_array", "[]", Urls{}},
        PayloadCase{"leading_space", R"([" corvane:\/\/x"])", std::nullopt},
        PayloadCase{"json_escapes", R"(["corvane:\/\/signin?t=\u0061bc"])", Urls{"corvane://signin?t=abc"}},
        PayloadCase{"whitespace", " \n[ \"corvane://x\" ]\t", Urls{"corvane://x"}},
        PayloadCase{"one_bad_element", R"(["corvane://signin?t=abc", "not a url"])", std::nullopt},
        PayloadCase{"relative_element", R"(["/signin"])", std::nullopt},
        PayloadCase{"number_element", R"(["corvane://x", 1])", std::nullopt},
        PayloadCase{"null_element", R"([null])", std::nullopt},
        PayloadCase{"nested_array", R"([["corvane://x"]])", std::nullopt},
        PayloadCase{"object", R"({"url": "corvane://x"})", std::nullopt},
        PayloadCase{"bare_string", R"("corvane://x")", std::nullopt},
        PayloadCase{"null", "null", std::nullopt}, PayloadCase{"empty_text", "", std::nullopt},
        PayloadCase{"truncated", R"(["corvane://x")", std::nullopt},
        PayloadCase{"trailing_text", R"(["corvane://x"] x)", std::nullopt},
        PayloadCase{"two_arrays", R"(["corvane://x"]["corvane://y"])", std::nullopt},
        PayloadCase{"trailing_comma", R"(["corvane://x",])", std::nullopt},
        PayloadCase{"deep_nesting", std::string(100000, '[') + std::string(100000, ']'), std::nullopt}),
    case_name<PayloadCase>);

// Writing does not validate, so new_url_payload encodes both addresses and only the parser
// objects. The last check sends the first address alone to show that it was not the cause.
TEST(NewUrlPayload, RoundTripsTheUrlsOfASecondLaunch) {
  const Urls urls{"corvane://signin?t=" + kToken20, "corvane://other?a=%22b%22&c=\"d\""};
  const std::string json = new_url_payload(urls);
  EXPECT_EQ(json, R"(["corvane://signin?t=)" + kToken20 + R"(","corvane://other?a=%22b%22&c=\"d\""])");
  // The second address is not a valid URL (a raw quote), so the whole delivery is dropped.
  EXPECT_EQ(parse_new_url_payload(json), std::nullopt);
  EXPECT_EQ(parse_new_url_payload(new_url_payload({urls[0]})), Urls{urls[0]});
}

TEST(NewUrlPayload, CarriesArgumentsThatAreNotUtf8) {
  // A byte that is not UTF-8 cannot stand in JSON text, so it is replaced by U+FFFD, written as EF
  // BF BD, and the call still succeeds.
  EXPECT_EQ(new_url_payload({"corvane://x\xff"}), "[\"corvane://x\xEF\xBF\xBD\"]");
}

TEST(LaunchUrls, AreTheDeepLinkArgumentsAfterTheProgramPath) {
  const Urls args{"corvane://signin?t=program-path",
                  "--hidden",
                  "corvane://signin?t=" + kToken20,
                  "https://example.com/",
                  "CORVANE://Other",
                  "Corvane:signin",
                  "corvanex://y",
                  "corvane-app://localhost/",
                  "corvane",
                  "corvane://bad url",
                  ""};
  EXPECT_EQ(launch_urls(args), (Urls{"corvane://signin?t=" + kToken20, "CORVANE://Other", "Corvane:signin"}));
  // With no arguments there is no program path to skip, and the result must be empty as well.
  EXPECT_EQ(launch_urls({}), Urls{});
  EXPECT_EQ(launch_urls({"/usr/bin/corvane-portal"}), Urls{});
}

}  // namespace
}  // namespace corvane::portal
