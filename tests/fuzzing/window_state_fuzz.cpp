// The window-state file reader: any bytes give a cache or an error, never a crash, and what
// it accepts is written back to text that reads as the same cache.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system/window_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::system;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cache = parse_window_state(text);
  if (!cache) return 0;
  const std::string written = serialize(*cache);
  const auto again = parse_window_state(written);
  if (!again || *again != *cache) std::abort();
  if (serialize(*again) != written) std::abort();
  return 0;
}
