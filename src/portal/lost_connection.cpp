#include "portal/lost_connection.h"

#include "config/url.h"
#include "portal/navigation_policy.h"

namespace corvane::portal {

bool is_connection_failure(shell::LoadErrorKind kind) {
  switch (kind) {
    case shell::LoadErrorKind::Network:
    case shell::LoadErrorKind::Tls:
      return true;
    case shell::LoadErrorKind::Cancelled:
    case shell::LoadErrorKind::Policy:
    case shell::LoadErrorKind::Other:
      return false;
  }
  return false;
}

namespace {

bool on_portal(const config::Url& url, const PortalAddress& portal) {
  return url.scheme == "https" && url.host == portal.host && url.port == portal.port;
}

bool is_portal_page(std::string_view address, const PortalAddress& portal) {
  const auto url = config::parse_url(address);
  return url && on_portal(*url, portal);
}

// The connecting page hands over to the portal origin followed by "/".
bool is_portal_root(std::string_view address, const PortalAddress& portal) {
  const auto url = config::parse_url(address);
  return url && on_portal(*url, portal) && (url->path == "/" || url->path.empty()) && !url->query &&
         !url->fragment;
}

}  // namespace

bool should_reconnect(const shell::LoadFailure& failure, const PortalAddress& portal) {
  return failure.top_level && is_connection_failure(failure.kind) && is_portal_page(failure.url, portal);
}

bool LostConnection::handle(base::AppHandle& app, Attention& attention, const shell::LoadFailure& failure) {
  const PortalAddress portal = configured_portal();
  if (!should_reconnect(failure, portal)) return false;
  const auto now = app.clock().now();
  {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < kReconnectPause) return false;
    last_ = now;
    // A failure on the connecting page's own way out keeps the page it was reached from.
    if (is_portal_page(failure.shown_url, portal)) return_to_ = failure.shown_url;
  }
  stale_page_reload(app, attention);
  return true;
}

bool LostConnection::return_instead(base::AppHandle& app, Attention& attention, const std::string& url) {
  std::string page;
  {
    std::lock_guard lock(mutex_);
    if (!return_to_) return false;
    page = *return_to_;
  }
  const auto start = attention.start_url.with_lock([](const std::optional<std::string>& v) { return v; });
  const std::optional<std::string> connecting = start ? *start : std::nullopt;
  // Reloads and retries of the connecting page keep the page.
  if (connecting && url == *connecting) return false;
  {
    std::lock_guard lock(mutex_);
    return_to_.reset();
  }
  const auto window = app.find_main_window();
  if (!window || !connecting || !is_portal_root(url, configured_portal())) return false;
  const auto shown = window->url();
  if (!shown || *shown != *connecting) return false;
  // After this navigation has been refused; back is a navigation of its own. Only a failed
  // allocation can throw in here, and ending the process then is right.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  app.shell().post([window, page, url] {
    if (!window->go_back_to(page)) (void)window->navigate(url);
  });
  return true;
}

}  // namespace corvane::portal
