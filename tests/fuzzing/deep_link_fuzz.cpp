// Deep links and the new-URL payload over arbitrary bytes: an accepted token always passes the
// token rule and lands in the finish address unchanged; an accepted payload holds only URLs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "config/url.h"
#include "portal/deep_links.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto token = corvane::portal::sign_in_token(text)) {
    check(corvane::portal::is_valid_sign_in_token(*token));
    const std::string finish = corvane::portal::finish_address(*token);
    const auto url = corvane::config::parse_url(finish);
    check(url.has_value());
    check(url->origin() == corvane::config::kPortalOrigin);
    check(url->path == "/auth/desktop/finish");
    check(url->query == "t=" + *token);
  }

  if (const auto urls = corvane::portal::parse_new_url_payload(text)) {
    for (const auto& u : *urls) check(corvane::config::parse_url(u).has_value());
    // What the payload writer produces for these URLs reads back the same.
    check(corvane::portal::parse_new_url_payload(corvane::portal::new_url_payload(*urls)) == urls);
  }

  // The bytes as launch arguments, split at zero bytes like a second launch's message.
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const auto& u : corvane::portal::launch_urls(args)) {
    const auto url = corvane::config::parse_url(u);
    check(url.has_value() && url->scheme == corvane::config::kDeepLinkScheme);
  }
  return 0;
}
