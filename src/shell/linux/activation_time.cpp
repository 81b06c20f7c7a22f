#include "shell/linux/activation_time.h"

// Kept apart: Xlib defines macros (Status, Bool, ...) that clash with the rest of the backend.
#include <gdk/gdkx.h>

namespace corvane::shell::linux_backend {

guint32 activation_time(GtkWindow* window) {
  guint32 time = gtk_get_current_event_time();
  if (time != GDK_CURRENT_TIME) return time;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
  return GDK_CURRENT_TIME;
}

}  // namespace corvane::shell::linux_backend
