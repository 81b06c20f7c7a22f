#pragma once
// Where the running application lives, i.e. what an update replaces.
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace corvane::updates {

inline constexpr std::string_view kBundlePathError = "Failed to determine updater package extract path.";

// The running executable, with links resolved.
Result<std::filesystem::path> current_executable_path();

// The bundle that holds `executable` for the package kind: "folder" (Linux) is the folder
// holding the executable; "app" (macOS) is the ".app" whose Contents/MacOS holds it.
Result<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable,
                                              std::string_view bundle_type);

}  // namespace corvane::updates
