#pragma once
// The event time for raising a window when the request did not come from an input event.
#include <gtk/gtk.h>

namespace corvane::shell::linux_backend {

// The current event's time, else the X server's time (window managers refuse to raise a
// window for a request without one), else GDK_CURRENT_TIME.
guint32 activation_time(GtkWindow* window);

}  // namespace corvane::shell::linux_backend
