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

bool should_reconnect(const shell::LoadFailure& failure, const PortalAddress& portal) {
  if (!failure.top_level || !is_connection_failure(failure.kind)) return false;
  const auto url = config::parse_url(failure.url);
  return url && url->scheme == "https" && url->host == portal.host && url->port == portal.port;
}

bool LostConnection::handle(base::AppHandle& app, Attention& attention, const shell::LoadFailure& failure) {
  if (!should_reconnect(failure, configured_portal())) return false;
  const auto now = app.clock().now();
  {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < kReconnectPause) return false;
    last_ = now;
  }
  stale_page_reload(app, attention);
  return true;
}

}  // namespace corvane::portal
