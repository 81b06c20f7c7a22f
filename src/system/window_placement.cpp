/*
 * Tests the four corners of a saved window rectangle against each monitor, and the first hit
 * decides. An empty monitor list gives false.
 */
#include "system/window_placement.h"

#include <array>
#include <cstdint>

namespace corvane::system {
namespace {

// 64-bit so that a far-off position plus a size cannot overflow.
bool contains(const base::Rect& m, std::int64_t px, std::int64_t py) {
  const std::int64_t left = m.x;
  const std::int64_t top = m.y;
  return px >= left && px < left + m.width && py >= top && py < top + m.height;
}

}  // namespace

bool is_on_a_monitor(const WindowRecord& record, const std::vector<base::Rect>& monitors) {
  const std::int64_t left = record.x;
  const std::int64_t top = record.y;
  const std::int64_t right = left + record.width;
  const std::int64_t bottom = top + record.height;
  // With a monitor of 1920x1080 at (0, 0), a window of 800x600 at (-100, 50) counts through its
  // right corner (700, 50), though its left corners lie outside.
  const std::array<std::array<std::int64_t, 2>, 4> corners{
      {{left, top}, {right, top}, {left, bottom}, {right, bottom}}};
  for (const auto& monitor : monitors)
    for (const auto& [px, py] : corners)
      if (contains(monitor, px, py)) return true;
  return false;
}

}  // namespace corvane::system
