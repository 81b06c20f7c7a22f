#pragma once
// The page-zoom keys and Ctrl+scroll wheel of a web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>

#include "shell/shell.h"

namespace corvane::shell::linux_backend {

// Ctrl+plus, Ctrl+= and keypad plus zoom in; Ctrl+minus out; Ctrl+0 back to 100 %.
std::optional<shell::ZoomChange> zoom_change_for_key(const GdkEventKey* event);

// Turns wheel movement into whole zoom steps; a touchpad's small smooth deltas add up.
class ScrollZoomSteps {
 public:
  // `delta_y` as GDK reports it: negative is up (zoom in). Returns the steps to take, positive
  // for in, negative for out.
  int feed(double delta_y);

 private:
  double pending_ = 0;
};

// Ctrl+scroll over `view` zooms through `zoom` instead of reaching the page. UI thread.
void attach_scroll_zoom(WebKitWebView* view, std::function<void(shell::ZoomChange)> zoom);

}  // namespace corvane::shell::linux_backend
