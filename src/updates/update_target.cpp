#include "updates/update_target.h"

// Set from the build (update_target.cmake), so the core holds no platform conditionals.
#ifndef CORVANE_UPDATE_OS
#error "CORVANE_UPDATE_OS must be defined by the build"
#endif

namespace corvane::updates {

UpdateTarget build_target() { return {CORVANE_UPDATE_OS, CORVANE_UPDATE_ARCH, CORVANE_UPDATE_BUNDLE_TYPE}; }

UpdateTarget target_for_bundle(UpdateTarget build, std::string_view marker_kind) {
  // Only the self-contained Linux folder can be installed by a package manager as well.
  if (build.bundle_type != "folder" || marker_kind.empty() || marker_kind == "folder") return build;
  build.bundle_type = std::string(marker_kind);
  build.package_managed = true;
  return build;
}

std::vector<std::string> platform_keys(const UpdateTarget& target) {
  return {target.os + "-" + target.arch + "-" + target.bundle_type, target.os + "-" + target.arch};
}

}  // namespace corvane::updates
