// Release manifests come from the network: reading and evaluating one must never crash, and
// what is accepted must be usable. Oracles: an accepted manifest's version is a valid semantic
// version that reads back the same from its text; every download it offers (and the one
// chosen) has an address that parses; a release offered without downgrades is newer; a
// phased release has 1 to 30 days and a share in [0, 1] at any time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/url.h"
#include "updates/manifest.h"

namespace {

[[noreturn]] void finding() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::updates;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto manifest = parse_manifest(body);
  if (!manifest) return 0;
  const auto reread = parse_semver(manifest->version_text);
  if (!reread || differs(*reread, manifest->version)) finding();
  const auto written = parse_semver(manifest->version.to_string());
  if (!written || differs(*written, manifest->version)) finding();
  if (manifest->platforms)
    for (const auto& [name, entry] : *manifest->platforms)
      if (!corvane::config::parse_url(entry.url)) finding();
  if (manifest->url && !corvane::config::parse_url(*manifest->url)) finding();
  if (const auto& rollout = manifest->rollout) {
    if (rollout->days < kMinRolloutDays || rollout->days > kMaxRolloutDays) finding();
    for (const auto offset : {-std::chrono::hours{1}, std::chrono::hours{0}, std::chrono::hours{24 * 31}}) {
      const double share = rollout_share(*rollout, rollout->start + offset);
      if (!(share >= 0.0 && share <= 1.0)) finding();
    }
  }

  const UpdateTarget target{"linux", "x86_64", "folder"};
  const SemVer running{0, 1, 1, {}, {}};
  if (const auto chosen = choose_download(*manifest, target);
      chosen && !corvane::config::parse_url(chosen->url))
    finding();
  for (const bool downgrades : {false, true}) {
    const auto offered = evaluate_manifest(*manifest, running, target, downgrades);
    if (!offered || !*offered) continue;
    if (!corvane::config::parse_url((*offered)->url)) finding();
    if (!is_update(running, manifest->version, downgrades)) finding();
  }
  return 0;
}
