#pragma once
// Whether a tray host shows our icon, as far as the bus tells: a StatusNotifierWatcher is
// there, it accepted our item, and it has not said that no host (panel) is registered with it.
// Stock GNOME has no watcher at all; a watcher can vanish and come back with a panel restart.
#include <optional>

namespace corvane::shell {

class TrayHostState {
 public:
  enum class Event {
    WatcherAppeared,      // the watcher's bus name got an owner (again): register anew
    WatcherVanished,      // the name lost its owner
    Registered,           // the watcher accepted our item
    RegistrationRefused,  // it answered the registration with an error
    HostPresent,          // it says a host is registered (property or signal)
    HostAbsent,           // it says no host is registered
  };

  // The new answer when this event changed it, else nothing.
  std::optional<bool> apply(Event event);
  bool hosted() const { return watcher_ && registered_ && !host_absent_; }

 private:
  bool watcher_ = false;
  bool registered_ = false;
  // Only a watcher that says so has no host: one that cannot tell is trusted to show the icon.
  bool host_absent_ = false;
};

}  // namespace corvane::shell
