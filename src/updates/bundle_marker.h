#pragma once
// The marker that makes a folder an application bundle: it names the app, its version, the
// executable and every file that belongs to the bundle. Only a folder holding a marker for
// this app is ever replaced by an update, and only the files it lists are the app's own.
//
//   # comment
//   app=com.marrowbycorvane.portal
//   version=0.1.2
//   executable=corvane-portal
//   file=corvane-portal
//   kind=deb                 (only in a bundle a package manager installed)
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::updates {

inline constexpr std::string_view kFolderKind = "folder";

struct BundleMarker {
  std::string app;
  std::string version;
  std::string executable;          // relative path, one of `files`
  std::vector<std::string> files;  // relative paths of regular files, in the marker's order
  // The package kind: "folder" (also when the marker names none) for a bundle that updates
  // itself in place, else the package manager's kind ("deb"), which owns every file of it.
  std::string kind = std::string(kFolderKind);
};

// True when a package manager owns the bundle: the app never writes in it.
bool is_package_managed(const BundleMarker& marker);

// The package kind of the bundle that holds `executable` as its marker names it; "folder" when
// the executable's folder holds no readable marker for `app`.
std::string bundle_package_kind(const std::filesystem::path& executable, std::string_view app);

// Parses the marker's text. Paths must be relative, without "." or ".." components, and
// listed once; the executable must be among the files.
Result<BundleMarker> parse_bundle_marker(std::string_view text);

// Reads `<bundle>/<marker name>`: a regular file (not a link) of at most 64 KiB.
Result<BundleMarker> read_bundle_marker(const std::filesystem::path& bundle);

// Checks that `bundle` holds exactly what `marker` lists: every file regular (no links), the
// executable with its execute bits, nothing else beside them but the marker and the folders
// on the way to them.
Status check_bundle_contents(const std::filesystem::path& bundle, const BundleMarker& marker);

// The bundle the running executable belongs to: its own folder, when that holds a marker for
// `app` whose executable is this one. The error says why not.
Result<std::filesystem::path> recognised_bundle(const std::filesystem::path& executable,
                                                std::string_view app);

}  // namespace corvane::updates
