#pragma once
// Fitting a window into the part of a monitor that windows may use (its work area): the
// frame, title bar included, inside it, never below the window's minimum size.
#include <optional>

#include "base/geometry.h"

namespace corvane::shell {

struct ScreenFit {
  base::Size inner;  // the inner size to use
  // Where the frame's top-left corner goes, when a place was asked for; inside the work area
  // as far as the frame fits, so that its title bar shows.
  std::optional<base::Point> frame_origin;
};

// `requested`: the inner size wanted; `decorations`: what the frame adds to it (title bar,
// borders); `frame_origin`: the frame's place, when the window is placed by us. All in one unit.
ScreenFit fit_into(base::Size requested, base::Size minimum, base::Size decorations, base::Rect work_area,
                   std::optional<base::Point> frame_origin);

}  // namespace corvane::shell
