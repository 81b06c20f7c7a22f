#include "shell/screen_fit.h"

#include <algorithm>
#include <cstdint>

namespace corvane::shell {
namespace {

std::uint32_t fit_length(std::uint32_t requested, std::uint32_t minimum, std::uint32_t decoration,
                         std::uint32_t area) {
  const std::uint32_t room = area > decoration ? area - decoration : 0;
  return std::max(std::min(requested, room), minimum);
}

// The frame's start on one axis: inside [area_start, area_start + area_length), moved in from
// the far edge when it sticks out, and from the near edge first, where the title bar is.
std::int32_t fit_start(std::int32_t start, std::int64_t frame_length, std::int32_t area_start,
                       std::uint32_t area_length) {
  const std::int64_t last = std::int64_t{area_start} + area_length - frame_length;
  std::int64_t fitted = std::min<std::int64_t>(start, last);
  fitted = std::max<std::int64_t>(fitted, area_start);
  return static_cast<std::int32_t>(fitted);
}

}  // namespace

ScreenFit fit_into(base::Size requested, base::Size minimum, base::Size decorations, base::Rect work_area,
                   std::optional<base::Point> frame_origin) {
  ScreenFit fit;
  // An area that tells nothing changes nothing.
  if (work_area.width == 0 || work_area.height == 0) {
    fit.inner = {std::max(requested.width, minimum.width), std::max(requested.height, minimum.height)};
    fit.frame_origin = frame_origin;
    return fit;
  }
  fit.inner = {fit_length(requested.width, minimum.width, decorations.width, work_area.width),
               fit_length(requested.height, minimum.height, decorations.height, work_area.height)};
  if (frame_origin) {
    const std::int64_t frame_width = std::int64_t{fit.inner.width} + decorations.width;
    const std::int64_t frame_height = std::int64_t{fit.inner.height} + decorations.height;
    fit.frame_origin = base::Point{fit_start(frame_origin->x, frame_width, work_area.x, work_area.width),
                                   fit_start(frame_origin->y, frame_height, work_area.y, work_area.height)};
  }
  return fit;
}

}  // namespace corvane::shell
