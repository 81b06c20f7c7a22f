#include "updates/bundle_marker.h"

#include <fstream>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include "config/configuration.h"

namespace corvane::updates {
namespace {

constexpr std::uintmax_t kMaxMarkerBytes = std::uintmax_t{64} * 1024;

// Refuses spellings such as a//b, ./a and a/../b, so a file has one spelling and comparing text is
// enough to find duplicates. A zero byte is refused because lstat takes a C string and would see a
// shorter path.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path.find('\0') == std::string_view::npos;
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Result<BundleMarker> parse_bundle_marker(std::string_view text) {
  BundleMarker marker;
  bool kind_seen = false;
  std::set<std::string, std::less<>> seen;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = strip_cr(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return fail("the bundle marker has a line without '=': " + std::string(line));
    const auto key = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    auto set_once = [&](std::string& field) -> Status {
      if (!field.empty()) return fail("the bundle marker names `" + std::string(key) + "` twice");
      if (value.empty()) return fail("the bundle marker's `" + std::string(key) + "` is empty");
      field = std::string(value);
      return {};
    };
    if (key == "app") {
      if (auto s = set_once(marker.app); !s) return fail(s.error());
    } else if (key == "version") {
      if (auto s = set_once(marker.version); !s) return fail(s.error());
    } else if (key == "executable") {
      if (auto s = set_once(marker.executable); !s) return fail(s.error());
    } else if (key == "kind") {
      if (kind_seen) return fail("the bundle marker names `kind` twice");
      kind_seen = true;
      if (value.empty() ||
          value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string_view::npos)
        return fail("the bundle marker's `kind` is not a word of lower-case letters and digits");
      marker.kind = std::string(value);
    } else if (key == "file") {
      if (!is_plain_relative_path(value))
        return fail("the bundle marker lists a file that is no plain relative path: " + std::string(value));
      if (!seen.emplace(value).second)
        return fail("the bundle marker lists a file twice: " + std::string(value));
      marker.files.emplace_back(value);
    }
    // Other keys are for later versions.
  }
  if (marker.app.empty()) return fail("the bundle marker does not name the app");
  if (marker.version.empty()) return fail("the bundle marker does not name the version");
  if (marker.executable.empty()) return fail("the bundle marker does not name the executable");
  if (!seen.contains(marker.executable)) return fail("the bundle marker does not list its executable");
  if (seen.contains(std::string(config::build::kBundleMarker)))
    return fail("the bundle marker lists itself as a file");
  return marker;
}

Result<BundleMarker> read_bundle_marker(const std::filesystem::path& bundle) {
  const auto path = bundle / config::build::kBundleMarker;
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the marker's place fails the regular file
  // test.
  if (::lstat(path.c_str(), &st) != 0) return fail("the folder holds no bundle marker: " + bundle.string());
  if (!S_ISREG(st.st_mode)) return fail("the bundle marker is not a regular file: " + path.string());
  // Checked before the buffer below is allocated from this size.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxMarkerBytes)
    return fail("the bundle marker is too large");
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  // A file that has become shorter since lstat fails the read. An empty one reads nothing and is
  // then refused by the parser, which finds no app.
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size())))
    return fail("the bundle marker cannot be read: " + path.string());
  return parse_bundle_marker(text);
}

// Works in two passes: first each listed file must be on disk, then each thing on disk must be
// listed or be a folder leading to a listed file.
Status check_bundle_contents(const std::filesystem::path& bundle, const BundleMarker& marker) {
  std::set<std::filesystem::path> files;
  std::set<std::filesystem::path> folders;
  for (const auto& f : marker.files) {
    const std::filesystem::path rel(f);
    files.insert(rel);
    // For lib/a/b.so this adds lib/a and lib; the parent of lib is empty, which ends the loop.
    for (auto p = rel.parent_path(); !p.empty(); p = p.parent_path()) folders.insert(p);
    struct stat st{};
    if (::lstat((bundle / rel).c_str(), &st) != 0) return fail("the bundle lacks its file " + f);
    if (!S_ISREG(st.st_mode)) return fail("the bundle's " + f + " is not a regular file");
    if (f == marker.executable && (st.st_mode & S_IXUSR) == 0)
      return fail("the bundle's executable " + f + " is not executable");
  }
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(bundle, std::filesystem::directory_options::none, ec);
  if (ec) return fail("the bundle cannot be listed: " + ec.message());
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("the bundle cannot be listed: " + ec.message());
    const auto rel = it->path().lexically_relative(bundle);
    if (rel == std::filesystem::path(config::build::kBundleMarker) || files.contains(rel)) continue;
    // symlink_status looks at the entry itself, so a link standing in for an expected folder is
    // refused even if it leads to a folder. A folder with no listed file below it is refused too.
    if (folders.contains(rel) && it->symlink_status(ec).type() == std::filesystem::file_type::directory)
      continue;
    return fail("the folder holds a file that is not part of the bundle: " + rel.string());
  }
  return {};
}

bool is_package_managed(const BundleMarker& marker) { return marker.kind != kFolderKind; }

std::string bundle_package_kind(const std::filesystem::path& executable, std::string_view app) {
  const auto bundle = recognised_bundle(executable, app);
  if (!bundle) return std::string(kFolderKind);
  const auto marker = read_bundle_marker(*bundle);
  return marker ? marker->kind : std::string(kFolderKind);
}

// Checks the marker's names only; comparing the files on disk with its list is left to
// check_bundle_contents.
Result<std::filesystem::path> recognised_bundle(const std::filesystem::path& executable,
                                                std::string_view app) {
  if (!executable.is_absolute() || !executable.has_parent_path())
    return fail("the running executable's path is unknown");
  // Only the executable's own folder counts: a marker further up says nothing about it.
  const auto folder = executable.parent_path();
  std::error_code ec;
  if (folder == folder.root_path() || !std::filesystem::exists(folder / config::build::kBundleMarker, ec))
    return fail("the app does not run from an installed bundle: there is no " +
                std::string(config::build::kBundleMarker) + " beside " + executable.string());
  auto marker = read_bundle_marker(folder);
  if (!marker) return fail(marker.error());
  if (marker->app != app)
    return fail("the bundle marker in " + folder.string() + " names another app: " + marker->app);
  // Relative to its own folder the executable is a bare file name, so a marker naming bin/app does
  // not match here.
  if (executable.lexically_relative(folder) != std::filesystem::path(marker->executable))
    return fail("the running executable is not the bundle's executable in " + folder.string());
  return folder;
}

}  // namespace corvane::updates
