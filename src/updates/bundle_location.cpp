/*
 * Finds the path of the running program and works out from it, by path text alone, which folder an
 * update has to replace.
 */
#include "updates/bundle_location.h"

#include <system_error>

namespace corvane::updates {

Result<std::filesystem::path> current_executable_path() {
  // The kernel's link to the running image; a platform without it reports the failure.
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return fail(std::string(kBundlePathError));
  return path;
}

Result<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable,
                                              std::string_view bundle_type) {
  if (!executable.is_absolute() || !executable.has_parent_path()) return fail(std::string(kBundlePathError));
  const auto folder = executable.parent_path();
  // For /Applications/X.app/Contents/MacOS/x the result is /Applications/X.app. Each of the three
  // names above the executable must fit, or the path is refused.
  if (bundle_type == "app") {
    // <bundle>.app/Contents/MacOS/<executable>
    const auto contents = folder.parent_path();
    const auto bundle = contents.parent_path();
    if (folder.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app")
      return fail(std::string(kBundlePathError));
    return bundle;
  }
  // An executable directly under the root would make the whole file system the bundle.
  if (folder == folder.root_path()) return fail(std::string(kBundlePathError));
  return folder;
}

}  // namespace corvane::updates
