#pragma once
// The state file's text: a JSON object of window records, pretty-printed with fixed bytes.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "system/window_record.h"

namespace corvane::system {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";
// A real state file is a few hundred bytes; anything this big is not one.
inline constexpr std::size_t kMaxWindowStateFileSize = std::size_t{1024} * 1024;

// Reads the whole text. Anything but an object of records whose members have the right
// types and ranges is an error: the caller then starts with no saved state. Unknown members
// are ignored and missing ones keep their defaults.
Result<WindowStateCache> parse_window_state(std::string_view text);

// Two spaces per level, `"name": value`, members in record order, no final line feed;
// "{}" for an empty cache.
std::string serialize(const WindowStateCache& cache);

}  // namespace corvane::system
