#pragma once
// Whether a saved window rectangle still shows on one of the connected monitors.
#include <vector>

#include "base/geometry.h"
#include "system/window_record.h"

namespace corvane::system {

// True when at least one corner of (x, y, width, height) lies inside a monitor: left and top
// edges inclusive, right and bottom edges exclusive.
bool is_on_a_monitor(const WindowRecord& record, const std::vector<base::Rect>& monitors);

}  // namespace corvane::system
