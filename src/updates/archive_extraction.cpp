#include "updates/archive_extraction.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "updates/archive_library.h"

namespace corvane::updates {
namespace {

struct ReadDeleter {
  const ArchiveLibrary* api;
  void operator()(archive* a) const { api->read_free(a); }
};
struct WriteDeleter {
  const ArchiveLibrary* api;
  void operator()(archive* a) const { api->write_free(a); }
};

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The first component of an entry's path: the bundle's own folder in the archive.
std::string top_component(std::string_view path) {
  const auto parts = split_components(path);
  return parts.empty() ? std::string() : parts.front();
}

// Makes the folders on the way to `rel` that do not exist yet, each 0755 whatever the umask:
// left to the unpacker they would take the process umask (0775 under umask 000).
Result<void> make_parent_folders(const std::filesystem::path& destination, const std::filesystem::path& rel,
                                 std::set<std::filesystem::path>& made) {
  std::filesystem::path prefix;
  for (const auto& part : rel.parent_path()) {
    prefix /= part;
    if (made.contains(prefix)) continue;
    const auto folder = destination / prefix;
    if (::mkdir(folder.c_str(), kUnpackedModeMask) == 0) {
      if (::chmod(folder.c_str(), kUnpackedModeMask) != 0)
        return fail("could not set the permissions of " + folder.string());
    } else if (errno != EEXIST) {
      return fail("could not make the folder " + folder.string());
    }
    made.insert(prefix);
  }
  return {};
}

std::string archive_error(const ArchiveLibrary& api, archive* a, std::string_view what) {
  const char* message = api.error_string(a);
  return std::string(what) + (message ? std::string(": ") + message : std::string());
}

}  // namespace

Result<std::optional<std::filesystem::path>> entry_path_in_bundle(std::string_view archive_path) {
  if (archive_path.empty()) return fail("an archive entry has no name");
  if (archive_path.front() == '/')
    return fail("the archive holds an absolute path: " + std::string(archive_path));
  const auto parts = split_components(archive_path);
  std::filesystem::path rel;
  bool first = true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part == "..") return fail("the archive holds a path with '..': " + std::string(archive_path));
    // A leading "." is the first component (as in "./bundle/..."); later ones say nothing.
    if (part == "." && i > 0) continue;
    if (first) {
      first = false;
      continue;
    }
    rel /= part;
  }
  if (rel.empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(rel);
}

bool link_target_stays_inside(const std::filesystem::path& link, std::string_view target,
                              const LinkTable& links) {
  // Walks the target as the kernel would, from the link's folder, replacing each link met on
  // the way by its own target; a bound on the links followed stops loops.
  constexpr int kMaxLinksFollowed = 40;
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> stack;
  for (const auto& part : link.parent_path()) stack.push_back(part.string());
  std::vector<std::string> pending;  // components still to walk, the next one last
  const auto push_target = [&pending](std::string_view text) {
    auto parts = split_components(text);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_target(target);
  int followed = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(part);
    std::filesystem::path here;
    for (const auto& s : stack) here /= s;
    const auto found = links.find(here);
    if (found == links.end()) continue;
    if (++followed > kMaxLinksFollowed || found->second.empty() || found->second.front() == '/') return false;
    stack.pop_back();
    push_target(found->second);
  }
  return true;
}

Result<ExtractedBundle> extract_bundle_archive(std::span<const std::uint8_t> archive_bytes,
                                               const std::filesystem::path& destination,
                                               const UnpackLimits& limits) {
  auto library = archive_library();
  if (!library) return fail(library.error());
  const ArchiveLibrary& api = **library;
  std::unique_ptr<archive, ReadDeleter> reader(api.read_new(), ReadDeleter{&api});
  std::unique_ptr<archive, WriteDeleter> writer(api.write_disk_new(), WriteDeleter{&api});
  if (!reader || !writer) return fail("could not start unpacking the update");
  api.read_support_filter_gzip(reader.get());
  api.read_support_format_tar(reader.get());
  if (api.read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return fail(archive_error(api, reader.get(), "the update is not a gzip-compressed tar archive"));
  // The destination is handed over as an absolute path (no chdir in a threaded process), so
  // absolute-path refusal is done by entry_path_in_bundle before an entry is rewritten.
  api.write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                               ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                               ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  ExtractedBundle result;
  LinkTable links;                                // symbolic links unpacked so far, relative
  std::set<std::filesystem::path> regular_files;  // regular files unpacked so far, relative
  std::set<std::filesystem::path> folders;        // folders known to exist, relative
  std::optional<std::string> top;                 // the bundle's folder in the archive
  std::uint64_t written = 0;
  std::uint64_t entries = 0;
  // True when the path, or a folder on its way, is a link that came out of the archive.
  auto under_link = [&links](const std::filesystem::path& rel) {
    std::filesystem::path prefix;
    for (const auto& part : rel) {
      prefix /= part;
      if (links.contains(prefix)) return true;
    }
    return false;
  };

  archive_entry* entry = nullptr;
  while (true) {
    const int r = api.read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN)
      return fail(archive_error(api, reader.get(), "the update archive could not be read"));
    if (++entries > limits.max_entries) return fail("the update archive holds too many entries");

    const char* name = api.entry_pathname(entry);
    if (!name) return fail("an archive entry has an unreadable name");
    auto rel = entry_path_in_bundle(name);
    if (!rel) return fail(rel.error());
    // A release is one folder, as make-release writes it. Anything beside it is refused at its
    // header, before its data is decompressed: skipped, it would pass uncounted by the caps.
    const auto entry_top = top_component(name);
    if (!top) top = entry_top;
    if (entry_top != *top)
      return fail("the update archive holds more than the bundle's folder: " + std::string(name));
    const auto type = api.entry_filetype(entry);
    const char* hardlink = api.entry_hardlink(entry);
    api.entry_set_perm(entry, api.entry_perm(entry) & kUnpackedModeMask);
    if (!*rel) {
      if (type != AE_IFDIR || hardlink)
        return fail("the update archive's top entry is not a folder: " + std::string(name));
      result.top_folder_mode = api.entry_perm(entry);
      continue;  // the bundle's own folder: the destination stands for it
    }
    const auto& path = **rel;
    if (under_link(path))
      return fail("the archive holds an entry inside a symbolic link: " + std::string(name));

    if (hardlink) {
      auto target = entry_path_in_bundle(hardlink);
      if (!target) return fail(target.error());
      // Only to a regular file of this bundle: never a folder, a link or anything outside.
      if (!*target || top_component(hardlink) != *top || under_link(**target) ||
          !regular_files.contains(**target))
        return fail("the archive holds a hard link to no file of the bundle: " + std::string(name));
      api.entry_set_hardlink(entry, (destination / **target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = api.entry_symlink(entry);
      if (!target || !link_target_stays_inside(path, target, links))
        return fail("the archive holds a symbolic link that leaves the bundle: " + std::string(name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("the archive holds an entry that is neither file, folder nor link: " + std::string(name));
    }

    if (!hardlink && api.entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(api.entry_size(entry)) > limits.max_bytes - written)
      return fail("the update archive unpacks to more than the limit");
    if (auto made = make_parent_folders(destination, path, folders); !made) return fail(made.error());
    if (type == AE_IFDIR) folders.insert(path);
    api.entry_set_pathname(entry, (destination / path).c_str());
    if (api.write_header(writer.get(), entry) < ARCHIVE_WARN)
      return fail(archive_error(api, writer.get(), "could not unpack " + std::string(name)));
    if (api.entry_size(entry) > 0 && !hardlink) {
      const std::uint64_t file_start = written;
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int rb = api.read_data_block(reader.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb < ARCHIVE_WARN)
          return fail(archive_error(api, reader.get(), "the update archive could not be read"));
        // Sparse entries may claim far offsets: what counts is how far the file reaches.
        const std::uint64_t room = limits.max_bytes - file_start;
        if (offset < 0 || size > room || static_cast<std::uint64_t>(offset) > room - size)
          return fail("the update archive unpacks to more than the limit");
        written = std::max(written, file_start + static_cast<std::uint64_t>(offset) + size);
        if (api.write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(archive_error(api, writer.get(), "could not unpack " + std::string(name)));
      }
    }
    if (api.write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return fail(archive_error(api, writer.get(), "could not unpack " + std::string(name)));
    if (type == AE_IFLNK && !hardlink) {
      links.emplace(path, api.entry_symlink(entry));
      regular_files.erase(path);
    }
    if (type == AE_IFREG && !hardlink) regular_files.insert(path);
  }
  // A link may be made to leave through links unpacked after it ("l -> x/.." and then
  // "x -> ."): with every link known, each must still resolve inside.
  for (const auto& [link, target] : links)
    if (!link_target_stays_inside(link, target, links))
      return fail("the archive holds a symbolic link that leaves the bundle: " + link.string());
  if (api.write_close(writer.get()) < ARCHIVE_WARN)
    return fail(archive_error(api, writer.get(), "could not finish unpacking the update"));
  return result;
}

}  // namespace corvane::updates
