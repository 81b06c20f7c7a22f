#pragma once
// Whether a tray host shows our icon, as far as the bus tells: a StatusNotifierWatcher is
// there, it accepted our item, it has not said that no host (panel) is registered with it, and
// a peer that is still on the bus has read the item, as a host does to draw it. Stock GNOME has
// no watcher at all; a watcher can vanish and come back with a panel restart; and KDE's own
// watcher (a module of its session daemon) says a host is registered even when none runs.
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
    ItemRead,             // a peer read the item's properties or clicked it
    ReadersGone,          // every peer that read it has left the bus
  };

  // The new answer when this event changed it, else nothing.
  std::optional<bool> apply(Event event);
  bool hosted() const { return watcher_ && registered_ && !host_absent_ && read_; }

 private:
  bool watcher_ = false;
  bool registered_ = false;
  // Only a watcher that says so has no host: one that cannot tell is trusted to show the icon.
  bool host_absent_ = false;
  // A peer that reads the item lives apart from the watcher: its coming and going do not
  // depend on the watcher's.
  bool read_ = false;
};

}  // namespace corvane::shell
