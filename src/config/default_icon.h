#pragma once
// The default window icon, decoded from icons/32x32.png when the application is built.
#include "base/image.h"

namespace corvane::config {

// 32 x 32 pixels, 8-bit RGBA, rows top to bottom (4096 bytes). The tray icon uses it too.
base::Image default_window_icon();

}  // namespace corvane::config
