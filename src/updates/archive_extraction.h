#pragma once
// Unpacks a release archive (gzip-compressed tar of the bundle) into a folder, dropping the
// bundle's own top-level folder name from every entry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "shell/result.h"

namespace corvane::updates {

// The entry path with its first component dropped; nullopt for the top folder itself.
// Absolute paths and ".." components are refused.
Result<std::optional<std::filesystem::path>> entry_path_in_bundle(std::string_view archive_path);

// True when a symbolic link at `link` (relative to the bundle root) pointing at `target`
// stays inside the bundle.
bool link_target_stays_inside(const std::filesystem::path& link, std::string_view target);

struct ExtractedBundle {
  std::optional<unsigned> top_folder_mode;  // permissions of the archive's top folder, if listed
};

// Extracts into `destination` (an existing, empty folder given by an absolute path without
// links). Any entry that could write outside it — absolute or ".." paths, links whose target
// escapes, entries under a link, devices — fails the whole extraction.
Result<ExtractedBundle> extract_bundle_archive(std::span<const std::uint8_t> archive,
                                               const std::filesystem::path& destination);

}  // namespace corvane::updates
