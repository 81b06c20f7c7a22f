#pragma once
// What the window-state service remembers about one window, and which aspects it handles.
#include <cstdint>
#include <map>
#include <string>

namespace corvane::system {

using StateFlags = std::uint32_t;
inline constexpr StateFlags kStateSize = 1;
inline constexpr StateFlags kStatePosition = 2;
inline constexpr StateFlags kStateMaximized = 4;
inline constexpr StateFlags kStateVisible = 8;
inline constexpr StateFlags kStateDecorations = 16;
inline constexpr StateFlags kStateFullscreen = 32;
// Every aspect but visibility, which start-up decides on its own.
inline constexpr StateFlags kRegisteredStateFlags =
    kStateSize | kStatePosition | kStateMaximized | kStateDecorations | kStateFullscreen;

// Sizes are the inner (content) size, positions the outer (frame) corner, all in physical
// pixels. Members are in the order the state file writes them.
struct WindowRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // x before the latest move
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;  // kept as read; this application never updates it
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowRecord&) const = default;
};

// A record equal to the default in every member counts as no record.
inline bool is_default(const WindowRecord& record) { return record == WindowRecord{}; }

// Window label -> record.
using WindowStateCache = std::map<std::string, WindowRecord>;

}  // namespace corvane::system
