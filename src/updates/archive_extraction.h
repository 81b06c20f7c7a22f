#pragma once
// Unpacks a release archive (gzip-compressed tar of the bundle) into a folder, dropping the
// bundle's own top-level folder name from every entry.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::updates {

// The entry path with its first component dropped; nullopt for the top folder itself.
// Absolute paths and ".." components are refused.
Result<std::optional<std::filesystem::path>> entry_path_in_bundle(std::string_view archive_path);

// Symbolic links already in the bundle: relative path -> target text.
using LinkTable = std::map<std::filesystem::path, std::string>;

// True when a symbolic link at `link` (relative to the bundle root) pointing at `target`
// resolves inside the bundle, following the links in `links` on the way (a chain such as
// "b/up -> .." then "l -> b/up/b/up/.." leaves the bundle even though each text looks inside).
bool link_target_stays_inside(const std::filesystem::path& link, std::string_view target,
                              const LinkTable& links = {});

// What unpacking may write at most.
struct UnpackLimits {
  std::uint64_t max_bytes = 4ULL * 512 * 1024 * 1024;
  std::uint64_t max_entries = 20000;
};

// Every entry's permissions lose the group and other write bits and the set-id and sticky bits.
inline constexpr unsigned kUnpackedModeMask = 0755;

struct ExtractedBundle {
  std::optional<unsigned> top_folder_mode;  // permissions of the archive's top folder, masked
};

// Extracts into `destination` (an existing, empty folder given by an absolute path without
// links). Any entry that could write outside it — absolute or ".." paths, links whose target
// escapes, entries under a link, hard links to anything but a file unpacked before, devices —
// fails the whole extraction, and so do going over `limits` and any entry beside the one top
// folder (or a top entry that is not a folder). Folders the archive does not list are made 0755.
Result<ExtractedBundle> extract_bundle_archive(std::span<const std::uint8_t> archive,
                                               const std::filesystem::path& destination,
                                               const UnpackLimits& limits = {});

}  // namespace corvane::updates
