#pragma once
// A decoded image: 8-bit RGBA, rows top to bottom.
#include <cstdint>
#include <vector>

namespace corvane::base {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace corvane::base
