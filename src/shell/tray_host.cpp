#include "shell/tray_host.h"

namespace corvane::shell {

std::optional<bool> TrayHostState::apply(Event event) {
  const bool before = hosted();
  switch (event) {
    case Event::WatcherAppeared:
    case Event::WatcherVanished:
      // A new watcher knows nothing of the old one's registrations or hosts.
      watcher_ = event == Event::WatcherAppeared;
      registered_ = false;
      host_absent_ = false;
      break;
    case Event::Registered:
      // A late answer of a watcher that has gone counts for nothing.
      registered_ = watcher_;
      break;
    case Event::RegistrationRefused:
      registered_ = false;
      break;
    case Event::HostPresent:
      host_absent_ = false;
      break;
    case Event::HostAbsent:
      host_absent_ = watcher_;
      break;
    case Event::ItemRead:
      read_ = true;
      break;
    case Event::ReadersGone:
      read_ = false;
      break;
  }
  const bool after = hosted();
  if (after == before) return std::nullopt;
  return after;
}

}  // namespace corvane::shell
