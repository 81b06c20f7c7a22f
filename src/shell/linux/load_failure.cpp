#include "shell/linux/load_failure.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace corvane::shell::linux_backend {

using shell::LoadErrorKind;

LoadErrorKind load_error_kind(const GError* error) {
  if (!error) return LoadErrorKind::Other;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        return LoadErrorKind::Cancelled;
      case WEBKIT_NETWORK_ERROR_FAILED:
      case WEBKIT_NETWORK_ERROR_TRANSPORT:
        return LoadErrorKind::Network;
      default:  // unknown protocol, missing file
        return LoadErrorKind::Other;
    }
  }
  // A navigation turned down, or a response that became a download.
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR)
    return LoadErrorKind::Policy;
  if (error->domain == G_IO_ERROR)
    return error->code == G_IO_ERROR_CANCELLED ? LoadErrorKind::Cancelled : LoadErrorKind::Network;
  if (error->domain == G_RESOLVER_ERROR) return LoadErrorKind::Network;
  if (error->domain == G_TLS_ERROR) return LoadErrorKind::Tls;
  // Among them the HTTP client's own faults (too many redirects, a malformed answer): the
  // portal answered, so waiting for it to answer would not help.
  return LoadErrorKind::Other;
}

}  // namespace corvane::shell::linux_backend
