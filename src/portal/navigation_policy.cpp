#include "portal/navigation_policy.h"

#include "config/configuration.h"
#include "config/url.h"
#include "shell/shell.h"

namespace corvane::portal {
namespace {

constexpr std::string_view kSignInBeginPrefix = "/auth/desktop/begin";
constexpr std::string_view kBlankPage = "about:blank";

}  // namespace

PortalAddress configured_portal() {
  PortalAddress portal{config::kPortalHost, std::nullopt};
  if (config::kPortalPort != 0) portal.port = static_cast<std::uint16_t>(config::kPortalPort);
  return portal;
}

NavigationVerdict classify(std::string_view text, const PortalAddress& portal) {
  const auto url = config::parse_url(text);
  if (!url) return NavigationVerdict::Refuse;

  if (url->scheme == config::kAssetScheme) return NavigationVerdict::Stay;
  if (url->scheme == "about") return text == kBlankPage ? NavigationVerdict::Stay : NavigationVerdict::Refuse;

  if (url->scheme == "https" && url->host == portal.host && url->port == portal.port) {
    return url->path.starts_with(kSignInBeginPrefix) ? NavigationVerdict::OpenOutside
                                                     : NavigationVerdict::Stay;
  }
  // Every other web address leaves, local ones included: this shell serves its own pages
  // through its private scheme only, so a web host that looks local (corvane-app.localhost
  // resolves to the loopback address) is whatever another local process serves there.
  if (url->scheme == "https" || url->scheme == "http") return NavigationVerdict::OpenOutside;
  if (url->scheme == "mailto") return NavigationVerdict::OpenOutside;
  // file, data, blob, the call scheme, the deep-link scheme and everything else.
  return NavigationVerdict::Refuse;
}

NavigationVerdict classify(std::string_view url) { return classify(url, configured_portal()); }

bool handle_navigation(base::AppHandle& app, const std::string& url) {
  switch (classify(url)) {
    case NavigationVerdict::Stay:
      return true;
    case NavigationVerdict::OpenOutside:
      (void)app.shell().open_outside(url);
      return false;
    case NavigationVerdict::Refuse:
      return false;
  }
  return false;
}

void handle_new_window(base::AppHandle& app, const std::string& url) {
  switch (classify(url)) {
    case NavigationVerdict::Stay:
      if (auto window = app.find_main_window()) (void)window->navigate(url);
      return;
    case NavigationVerdict::OpenOutside:
      (void)app.shell().open_outside(url);
      return;
    case NavigationVerdict::Refuse:
      return;
  }
}

}  // namespace corvane::portal
