/*
 * Moves the zoom level along multiples of the step. A change starts from percent_, which load
 * fills from the file, and the result goes to the window and back to the file.
 */
#include "app/page_zoom.h"

#include <algorithm>

namespace corvane::app {

using system::kZoomDefaultPercent;
using system::kZoomMaxPercent;
using system::kZoomMinPercent;
using system::kZoomStepPercent;

int next_zoom_percent(int percent, shell::ZoomChange change) {
  int next = kZoomDefaultPercent;
  switch (change) {
    case shell::ZoomChange::Reset:
      return kZoomDefaultPercent;
    case shell::ZoomChange::In:
      // With a step of 10, both 100 and 105 go to 110.
      next = (percent / kZoomStepPercent + 1) * kZoomStepPercent;
      break;
    case shell::ZoomChange::Out:
      // Rounds up before stepping down, so 105 goes to 100 and 100 to 90.
      next = ((percent + kZoomStepPercent - 1) / kZoomStepPercent - 1) * kZoomStepPercent;
      break;
  }
  return std::clamp(next, kZoomMinPercent, kZoomMaxPercent);
}

int PageZoom::load() {
  percent_ = file_.load();
  return percent_;
}

void PageZoom::change(shell::Window* window, shell::ZoomChange change) {
  const int next = next_zoom_percent(percent_, change);
  // At a limit the clamp gives back the same level, so nothing is applied or written.
  if (next == percent_) return;
  percent_ = next;
  if (window) (void)window->set_zoom_percent(next);
  (void)file_.save(next);
}

}  // namespace corvane::app
