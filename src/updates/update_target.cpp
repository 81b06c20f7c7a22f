#include "updates/update_target.h"

// Set from the build (update_target.cmake), so the core holds no platform conditionals.
#ifndef CORVANE_UPDATE_OS
#error "CORVANE_UPDATE_OS must be defined by the build"
#endif

namespace corvane::updates {

UpdateTarget build_target() { return {CORVANE_UPDATE_OS, CORVANE_UPDATE_ARCH, CORVANE_UPDATE_BUNDLE_TYPE}; }

std::vector<std::string> platform_keys(const UpdateTarget& target) {
  return {target.os + "-" + target.arch + "-" + target.bundle_type, target.os + "-" + target.arch};
}

}  // namespace corvane::updates
