// The page-zoom file reader: any bytes give a level the user could have chosen, and that level
// written back reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system/zoom_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::system;
  const int level = parse_zoom_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!is_zoom_level(level)) std::abort();
  if (parse_zoom_file(format_zoom_file(level)) != level) std::abort();
  return 0;
}
