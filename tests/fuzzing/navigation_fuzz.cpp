// Navigation classification over arbitrary bytes: never crashes, and whatever it keeps in the
// window is the local page, the blank page, the portal or the local web host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/configuration.h"
#include "config/url.h"
#include "portal/navigation_policy.h"

namespace {

using corvane::portal::NavigationVerdict;
using corvane::portal::PortalAddress;

void check(bool condition) {
  if (!condition) std::abort();
}

// Puts one text through classify against one portal and checks the verdict. The unparsable case
// returns first, because every later check reads the parsed parts.
void check_verdict(std::string_view text, const PortalAddress& portal) {
  const NavigationVerdict verdict = corvane::portal::classify(text, portal);
  const auto url = corvane::config::parse_url(text);
  if (!url) {
    check(verdict == NavigationVerdict::Refuse);
    return;
  }
  if (verdict == NavigationVerdict::Stay) {
    // The ports are compared as optionals, so a portal without a port matches only an address that
    // has none. The path that begins the desktop sign-in is left out even on the portal's own
    // host.
    const bool portal_page = url->scheme == "https" && url->host == portal.host && url->port == portal.port &&
                             !url->path.starts_with("/auth/desktop/begin");
    // The blank page is compared with the raw text, so no other spelling of it may stay.
    check(url->scheme == corvane::config::kAssetScheme || text == "about:blank" || portal_page);
  }
  if (verdict == NavigationVerdict::OpenOutside) {
    check(url->scheme == "https" || url->scheme == "http" || url->scheme == "mailto");
  }
  if (url->scheme == corvane::config::kDeepLinkScheme || url->scheme == corvane::config::kCallScheme ||
      url->scheme == "file" || url->scheme == "javascript") {
    check(verdict == NavigationVerdict::Refuse);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes meet a portal without a port, one with a port and the configured one.
  check_verdict(text, PortalAddress{"portal.example", std::nullopt});
  check_verdict(text, PortalAddress{"localhost", 8443});
  check_verdict(text, corvane::portal::configured_portal());
  return 0;
}
