#pragma once
// A portal page that cannot be loaded because the connection is gone goes back through the
// connecting page, which waits for the portal and hands over again, instead of leaving the
// web engine's own error page in the window. When the portal is back, the window returns to
// the page it was on, as Back would, with what the member had typed into it still there.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "portal/attention.h"
#include "portal/navigation_policy.h"
#include "shell/shell.h"

namespace corvane::portal {

// Back-to-back returns closer than this are not repeated: a portal that answers its health
// check but drops every page would otherwise bounce the window without pause.
inline constexpr std::chrono::seconds kReconnectPause{10};

// Failures that mean the portal could not be reached (not an answer with an error status, a
// cancelled load, a download or a refused navigation).
bool is_connection_failure(shell::LoadErrorKind kind);

// Whether a failed load should send the window through the connecting page: a top-level load
// of a portal page that failed for want of a connection.
bool should_reconnect(const shell::LoadFailure& failure, const PortalAddress& portal);

class LostConnection {
 public:
  // The load-failed handler of the main window. True when the window was sent to the start
  // address (the shell then shows no error page).
  bool handle(base::AppHandle& app, Attention& attention, const shell::LoadFailure& failure);

  // Asked by the main window's navigation handler first. True when `url` is the connecting
  // page's hand-over to the portal's root after a lost connection: the navigation is then
  // refused and the window goes back to the page the connection was lost on instead (to the
  // root after all when that page is no longer the one before). Any navigation that leaves the
  // connecting page otherwise forgets the page.
  bool return_instead(base::AppHandle& app, Attention& attention, const std::string& url);

 private:
  std::mutex mutex_;
  std::optional<base::TimePoint> last_;
  std::optional<std::string> return_to_;  // the portal page the connection was lost on
};

}  // namespace corvane::portal
