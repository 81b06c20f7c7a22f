#pragma once
// What lets the window system raise a window for a request that did not come from an input
// event in it: an event time, and the activation token of the launch or click behind it.
#include <gtk/gtk.h>

#include <string>

namespace corvane::shell::linux_backend {

// The current event's time, else the X server's time (window managers refuse to raise a
// window for a request without one), else GDK_CURRENT_TIME.
guint32 activation_time(GtkWindow* window);

// Hands `token` to GDK for the window's next present. Wayland: the display's startup
// notification id, which GDK spends on the next xdg-activation request. X11: the window's
// startup id (a "_TIME" id carries the launch's timestamp). An empty or unacceptable token
// changes nothing.
void hand_activation_token(GtkWindow* window, const std::string& token);

}  // namespace corvane::shell::linux_backend
