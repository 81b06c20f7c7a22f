/*
 * Deletes an installed bundle of the given app and reports what it left in place. remove_bundle
 * opens the bundle's folder relative to its parent, reads the marker, compares the app and walks
 * to each listed file once without deleting. It then records foreign entries, walks again to
 * unlink each file, and ends with the marker, the emptied subfolders and the bundle's own folder.
 * Work inside the bundle goes through descriptors that start at the open root, not through full
 * path strings. The marker goes after the files, so a removal that stopped halfway can be run
 * again.
 */
#include "updates/bundle_removal.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/configuration.h"
#include "updates/bundle_marker.h"

namespace corvane::updates {
namespace {

constexpr std::size_t kMaxMarkerBytes = std::size_t{64} * 1024;

// Sole owner of a descriptor, closed on destruction; -1 stands for holding none, which is also
// what a failed open returns.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so the same descriptor is not closed twice.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

Fd open_folder_at(int dir, const std::string& name) {
  return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Splits a listed path for the walk: "lib/x/a.so" gives "lib", "x" and "a.so".
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(relative)) parts.push_back(part.string());
  return parts;
}

// What is at a listed path, walking folder by folder without following links.
enum class Found { Missing, File, Refused };

struct Walk {
  // Missing is the starting value, so returning an untouched Walk reports an absent file.
  Found found = Found::Missing;
  Fd folder;        // the folder holding the leaf, when found
  std::string why;  // for Refused
};

Walk walk_to(int bundle_fd, const std::string& relative) {
  Walk walk;
  const auto parts = components(relative);
  // A duplicate, because the walk closes or hands over what it holds while the caller's descriptor
  // must stay open.
  Fd current(::dup(bundle_fd));
  std::string so_far;
  // Stops before the last component: the leaf is examined below, not opened as a folder.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    so_far += (so_far.empty() ? "" : "/") + parts[i];
    Fd next = open_folder_at(current.get(), parts[i]);
    if (!next) {
      // Saved at once, since the fstatat below may overwrite errno.
      const int error = errno;
      // A missing folder on the way means the file is gone too, which does not count as a refusal.
      if (error == ENOENT) return walk;
      struct stat st{};
      // The failed open's errno does not reliably tell a link from another non-folder, so a second
      // look picks the message.
      if (::fstatat(current.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        walk.why = "the bundle's " + so_far + " is a link";
      else
        walk.why = "the bundle's " + so_far + " cannot be opened as a folder: " + std::strerror(error);
      walk.found = Found::Refused;
      return walk;
    }
    current = std::move(next);
  }
  struct stat st{};
  if (::fstatat(current.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return walk;
    walk.found = Found::Refused;
    walk.why = "the bundle's " + relative + " cannot be read: " + std::strerror(errno);
    return walk;
  }
  if (!S_ISREG(st.st_mode)) {
    walk.found = Found::Refused;
    walk.why = "the bundle's " + relative + (S_ISLNK(st.st_mode) ? " is a link" : " is not a regular file");
    return walk;
  }
  walk.found = Found::File;
  walk.folder = std::move(current);
  return walk;
}

Result<BundleMarker> read_marker_at(int bundle_fd, const std::filesystem::path& bundle) {
  const std::string name(config::build::kBundleMarker);
  // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a FIFO under this name from
  // blocking the open; the fstat below then turns it down.
  Fd fd(::openat(bundle_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT)
      return fail(bundle.string() + " is not a " + std::string(config::kProductName) + " bundle (no " + name +
                  "); not touching it");
    return fail("the bundle marker in " + bundle.string() + " cannot be read: " + std::strerror(errno));
  }
  struct stat st{};
  // Checked on the open descriptor, so the file judged is the file read. The size limit also
  // bounds the allocation that follows.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxMarkerBytes)
    return fail("the bundle marker in " + bundle.string() + " is not a marker file; not touching it");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A read may return less than asked or be interrupted, so it repeats until the size is reached;
  // if the file shrank meanwhile, the text is cut to what arrived.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return parse_bundle_marker(text);
}

// Entries below the folder that are neither listed, the marker, nor folders on the way.
void collect_unlisted(int dir_fd, const std::string& prefix, const std::set<std::string>& listed,
                      const std::set<std::string>& ways, std::vector<std::string>& kept) {
  // closedir will close the descriptor it reads from, so it gets a duplicate and the caller's
  // stays usable.
  const int copy = ::dup(dir_fd);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);  // owns `copy` from here on
  if (!dir) {
    ::close(copy);
    return;
  }
  const int owned = ::dirfd(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // With bin/app listed, "bin" is a way and is entered, and bin/notes.txt is reported. An unlisted
  // folder such as "logs" is reported once, by its own name, without being entered. The kind must
  // match as well as the name.
  for (const auto& name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st{};
    if (::fstatat(owned, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (listed.contains(rel) && S_ISREG(st.st_mode)) continue;
    if (ways.contains(rel) && S_ISDIR(st.st_mode)) {
      Fd sub = open_folder_at(owned, name);
      if (sub) collect_unlisted(sub.get(), rel, listed, ways, kept);
      continue;
    }
    kept.push_back(rel);
  }
  ::closedir(dir);
}

}  // namespace

Result<BundleRemoval> remove_bundle(const std::filesystem::path& bundle, std::string_view app) {
  // The last component is needed on its own, to open the folder and finally to remove it from its
  // parent; "/opt/app/" has an empty one and is refused.
  if (!bundle.is_absolute() || !bundle.has_filename()) return fail("not a bundle path: " + bundle.string());
  const std::string name = bundle.filename().string();
  // The folders above the bundle are the user's choice and may be links; the bundle may not.
  Fd parent(::open(bundle.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return fail("cannot open " + bundle.parent_path().string() + ": " + std::strerror(errno));
  Fd root = open_folder_at(parent.get(), name);
  if (!root) {
    if (errno == ENOENT) return fail("nothing is installed in " + bundle.string());
    return fail(bundle.string() + " is a link or no folder; not touching it");
  }
  auto marker = read_marker_at(root.get(), bundle);
  if (!marker) return fail(marker.error());
  if (marker->app != app)
    return fail(bundle.string() + " is a bundle of another app (" + marker->app + "); not touching it");

  // Everything is checked before anything is deleted.
  for (const auto& file : marker->files) {
    // Missing files pass here, so a bundle that is already partly removed is still accepted.
    const auto walk = walk_to(root.get(), file);
    if (walk.found == Found::Refused) return fail(walk.why + "; nothing was removed from " + bundle.string());
  }
  std::set<std::string> listed(marker->files.begin(), marker->files.end());
  // The marker is the bundle's own, so it must not be reported as kept.
  listed.insert(std::string(config::build::kBundleMarker));
  std::set<std::string> ways;
  // Gathers each folder above a listed file: "a/b/c" adds "a/b" and then "a", and the empty parent
  // of "a" ends the loop.
  for (const auto& file : marker->files) {
    for (auto p = std::filesystem::path(file).parent_path(); !p.empty(); p = p.parent_path())
      ways.insert(p.string());
  }
  BundleRemoval removal;
  collect_unlisted(root.get(), "", listed, ways, removal.kept);

  for (const auto& file : marker->files) {
    // Walked afresh, because the tree may have changed since the check. The unlink then uses the
    // folder this walk opened, so the path is not resolved a second time.
    auto walk = walk_to(root.get(), file);
    if (walk.found == Found::Refused) return fail(walk.why + "; the removal stopped in " + bundle.string());
    if (walk.found == Found::Missing) continue;
    const auto leaf = std::filesystem::path(file).filename().string();
    if (::unlinkat(walk.folder.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
      return fail("cannot remove " + (bundle / file).string() + ": " + std::strerror(errno));
  }
  if (::unlinkat(root.get(), std::string(config::build::kBundleMarker).c_str(), 0) != 0 && errno != ENOENT)
    return fail("cannot remove the bundle marker in " + bundle.string() + ": " + std::strerror(errno));
  // Deepest folders first; one that still holds something stays.
  for (auto it = ways.rbegin(); it != ways.rend(); ++it) {
    const auto path = std::filesystem::path(*it);
    Fd holder(::dup(root.get()));
    bool reached = true;
    for (const auto& part : path.parent_path()) {
      Fd next = open_folder_at(holder.get(), part.string());
      if (!next) {
        reached = false;
        break;
      }
      holder = std::move(next);
    }
    // The system refuses to remove a folder that is not empty, so the result is ignored and such a
    // folder stays.
    if (reached) (void)::unlinkat(holder.get(), path.filename().c_str(), AT_REMOVEDIR);
  }
  removal.folder_removed = ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
  return removal;
}

}  // namespace corvane::updates
