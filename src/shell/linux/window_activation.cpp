/*
 * Supplies the timestamp and the launch token that LinuxWindow::focus needs to raise a window,
 * choosing the call by window system at run time; the token has to be handed over before the
 * window is presented.
 */
#include "shell/linux/window_activation.h"

// Kept apart: Xlib defines macros (Status, Bool, ...) that clash with the rest of the backend.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include "shell/activation_token.h"

namespace corvane::shell::linux_backend {

guint32 activation_time(GtkWindow* window) {
  guint32 time = gtk_get_current_event_time();
  if (time != GDK_CURRENT_TIME) return time;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // Asks the X server and waits for the answer, so it comes only after the event time. It needs a
  // realised window.
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
  return GDK_CURRENT_TIME;
}

void hand_activation_token(GtkWindow* window, const std::string& token) {
  if (!is_acceptable_activation_token(token)) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    return;
  }
  if (GDK_IS_X11_DISPLAY(display)) gtk_window_set_startup_id(window, token.c_str());
}

}  // namespace corvane::shell::linux_backend
