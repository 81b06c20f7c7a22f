#pragma once
// What the update server is told about this build, and which platform entry it picks.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::updates {

struct UpdateTarget {
  std::string os;           // "linux", "darwin" or "windows"
  std::string arch;         // "x86", "x86_64", "arm" or "aarch64": the processor built for
  std::string bundle_type;  // package kind
  // A package manager owns the installed files ("deb"): the app never installs a release.
  bool package_managed = false;
};

// The target of this build. On Linux the package kind is "folder": the self-contained
// application folder that holds the executable and is replaced in place by an update
// (the macOS build's kind is "app", its application bundle).
UpdateTarget build_target();

// The target of the running copy: a Linux bundle whose marker names a package manager's kind
// ("deb") is that kind, and package-managed; any other marker kind leaves `build` as it is.
UpdateTarget target_for_bundle(UpdateTarget build, std::string_view marker_kind);

// Platform keys tried in order: "<os>-<arch>-<kind>", then "<os>-<arch>".
std::vector<std::string> platform_keys(const UpdateTarget& target);

}  // namespace corvane::updates
