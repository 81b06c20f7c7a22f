#pragma once
// The release manifest an update endpoint serves, and how a manifest becomes a release.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updates/rollout.h"
#include "updates/semver.h"
#include "updates/update_target.h"

namespace corvane::updates {

inline constexpr std::string_view kUrlMissingError = "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureMissingError =
    "the `signature` field was not set on the updater response";
inline constexpr std::string_view kNoValidReleaseError =
    "Could not fetch a valid release JSON from the remote";

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  std::string version_text;  // leading "v" characters removed
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // kept as text: the application never uses it
  // Multi-platform form when present; otherwise the single-platform url/signature.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  // A phased release: members `start` (RFC 3339), `days` (1 to 30) and optional `halted`.
  std::optional<Rollout> rollout;
};

// Reads a manifest. A member given twice, at any level, makes it invalid, and so does a
// `rollout` with a wrong type, a value out of range or a member it does not know.
Result<ReleaseManifest> parse_manifest(std::string_view body);

// The download for this target: the first platform key holding an entry, or the
// single-platform url and signature.
Result<PlatformEntry> choose_download(const ReleaseManifest& manifest, const UpdateTarget& target);

// Newer by precedence; with downgrades allowed, any difference (build metadata included).
bool is_update(const SemVer& running, const SemVer& candidate, bool allow_downgrades);

// The version rule first, then the platform choice (whose failure fails even a release
// that is not newer); nullopt when the manifest holds no update.
Result<std::optional<PlatformEntry>> evaluate_manifest(const ReleaseManifest& manifest, const SemVer& running,
                                                       const UpdateTarget& target, bool allow_downgrades);

}  // namespace corvane::updates
