// Release manifests come from the network: reading and evaluating one must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::updates;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto manifest = parse_manifest(body);
  if (!manifest) return 0;
  const UpdateTarget target{"linux", "x86_64", "folder"};
  (void)evaluate_manifest(*manifest, SemVer{0, 1, 1, {}, {}}, target, false);
  (void)evaluate_manifest(*manifest, SemVer{0, 1, 1, {}, {}}, target, true);
  (void)manifest->version.to_string();
  return 0;
}
