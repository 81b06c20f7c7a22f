// Bundle markers arrive inside downloaded archives: reading one must never crash, and what it
// accepts must hold the rules the installer relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "updates/bundle_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::updates;
  const auto marker = parse_bundle_marker(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!marker) return 0;
  std::set<std::string> seen;
  bool has_executable = false;
  for (const auto& f : marker->files) {
    // Plain relative paths, each once: nothing that could name a place outside the bundle.
    if (f.empty() || f.front() == '/' || !seen.insert(f).second) std::abort();
    std::string_view rest = f;
    while (true) {
      const auto slash = rest.find('/');
      const auto part = rest.substr(0, slash);
      if (part.empty() || part == "." || part == "..") std::abort();
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    has_executable = has_executable || f == marker->executable;
  }
  if (!has_executable || marker->app.empty() || marker->version.empty()) std::abort();
  return 0;
}
