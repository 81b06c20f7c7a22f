// The request route's headers as the core reads them: names lower-cased in ASCII in every
// locale. In the Turkish one the C library leaves 'I' as it is, and a page's "Corvane-Invoke-Key"
// would never be found.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <clocale>
#include <map>
#include <string>

#include "shell/linux/scheme_request_io.h"
#include "support/skip_or_fail.h"
#include "support/turkish_locale.h"

namespace corvane::shell::linux_backend {
namespace {

TEST(RequestHeaders, NamesAreLowerCasedTheSameInTheTurkishLocale) {
  // The character classes are what decides; GTK sets them from LC_ALL, LC_CTYPE or LANG.
  test::TurkishLocale turkish(LC_CTYPE);
  CORVANE_SKIP_UNLESS(turkish.active(),
                      "the tr_TR.UTF-8 locale cannot be made (localedef and the "
                      "locales package: scripts/install-deps)");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
  soup_message_headers_append(headers, "Corvane-Invoke-Key", "k");
  soup_message_headers_append(headers, "Corvane-Callback", "1");
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "X-IDS", "a");
  soup_message_headers_append(headers, "x-ids", "b");
  const auto read = read_request_headers(headers);
  soup_message_headers_unref(headers);

  const std::map<std::string, std::string> expected = {{"corvane-invoke-key", "k"},
                                                       {"corvane-callback", "1"},
                                                       {"content-type", "application/json"},
                                                       {"x-ids", "a, b"}};
  EXPECT_EQ(read, expected);
  EXPECT_TRUE(read_request_headers(nullptr).empty());
}

}  // namespace
}  // namespace corvane::shell::linux_backend
