/*
 * Turns zoom keys and Ctrl+scroll into zoom requests and leaves changing the zoom level to the
 * callback. Keys are a plain lookup without state. Scroll events go through on_scroll into an
 * accumulator owned by the signal connection, and each whole step it returns becomes one callback
 * call.
 */
#include "shell/linux/zoom_input.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cmath>

namespace corvane::shell::linux_backend {
namespace {

struct ScrollZoom {
  std::function<void(shell::ZoomChange)> zoom;
  ScrollZoomSteps steps;
};

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers != GDK_CONTROL_MASK) return FALSE;
  auto* state = static_cast<ScrollZoom*>(data);
  int steps = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      steps = state->steps.feed(-1.0);
      break;
    case GDK_SCROLL_DOWN:
      steps = state->steps.feed(1.0);
      break;
    case GDK_SCROLL_SMOOTH:
      steps = state->steps.feed(event->delta_y);
      break;
    default:
      return TRUE;  // sideways: nothing to zoom, and nothing for the page either
  }
  // Still consumed, so Ctrl+scroll does not reach the page even when nobody handles zoom.
  if (!state->zoom) return TRUE;
  for (; steps > 0; --steps) state->zoom(shell::ZoomChange::In);
  for (; steps < 0; ++steps) state->zoom(shell::ZoomChange::Out);
  return TRUE;
}

}  // namespace

std::optional<shell::ZoomChange> zoom_change_for_key(const GdkEventKey* event) {
  // Shift is left out: on many layouts "+" itself needs it.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK;
  if (modifiers != GDK_CONTROL_MASK) return std::nullopt;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return shell::ZoomChange::In;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      return shell::ZoomChange::Out;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      return shell::ZoomChange::Reset;
    default:
      return std::nullopt;
  }
}

int ScrollZoomSteps::feed(double delta_y) {
  // A NaN or infinity would stay in pending_ and spoil every later step.
  if (!std::isfinite(delta_y)) return 0;
  // The sign flips because GDK reports up as negative. Three deltas of 0.4 add up to -1.2: the
  // third call returns -1 and keeps -0.2 for the next.
  pending_ -= delta_y;
  const double whole = std::trunc(pending_);
  pending_ -= whole;
  // A wheel never reports thousands of notches at once; a bogus value must not loop for long.
  return static_cast<int>(std::clamp(whole, -30.0, 30.0));
}

void attach_scroll_zoom(WebKitWebView* view, std::function<void(shell::ZoomChange)> zoom) {
  auto* state = new ScrollZoom{std::move(zoom), {}};
  // The connection owns the state and deletes it when the handler is disconnected or the view is
  // finalised.
  g_signal_connect_data(
      view, "scroll-event", G_CALLBACK(on_scroll), state,
      [](gpointer data, GClosure*) { delete static_cast<ScrollZoom*>(data); }, GConnectFlags(0));
}

}  // namespace corvane::shell::linux_backend
