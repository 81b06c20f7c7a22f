#include "shell/linux/partial_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::shell::linux_backend {

namespace {

namespace fs = std::filesystem;

// The characters mkdtemp puts in place of its six X.
constexpr std::size_t kUniqueChars = 6;
// A clean-up of another instance can lock and remove a new folder before we lock it.
constexpr int kCreateAttempts = 8;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The entry names of an open folder, without "." and "..". nullopt when it cannot be read.
std::optional<std::vector<std::string>> entry_names(int folder_fd) {
  const int fd = dup(folder_fd);
  if (fd < 0) return std::nullopt;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return std::nullopt;
  }
  rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const bool complete = errno == 0;
  closedir(dir);
  if (!complete) return std::nullopt;
  return names;
}

// Removes the contents of a partial folder: files and links only, and only when everything in
// it is one and belongs to `owner`. Links are removed themselves, never followed. A folder that
// holds anything else is not ours to judge and is left exactly as it is.
bool empty_partial_folder(int folder_fd, uid_t owner) {
  const auto names = entry_names(folder_fd);
  if (!names) return false;
  for (const auto& name : *names) {
    struct stat st{};
    if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode) || st.st_uid != owner) return false;
  }
  for (const auto& name : *names) {
    if (unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool is_partial_folder_name(std::string_view name) {
  if (!name.starts_with(kPartialFolderPrefix)) return false;
  name.remove_prefix(kPartialFolderPrefix.size());
  if (name.size() != kUniqueChars) return false;
  for (char c : name)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

namespace {

// The folder and its missing parents, never writable by others: asked as 0755 rather than
// std::filesystem's 0777, which would leave it to a mask another thread may have cleared.
void make_folders(const fs::path& folder) {
  std::error_code ignored;
  if (folder.empty() || fs::is_directory(folder, ignored) || folder == folder.parent_path()) return;
  make_folders(folder.parent_path());
  (void)mkdir(folder.c_str(), 0755);
}

}  // namespace

Result<PartialFolder> PartialFolder::create(const fs::path& parent) {
  make_folders(parent);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string pattern =
        (parent / (std::string(kPartialFolderPrefix) + std::string(kUniqueChars, 'X'))).string();
    if (!mkdtemp(pattern.data()))
      return fail("cannot create a folder in " + parent.string() + ": " + std::strerror(errno));
    const int fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // removed before we could open it
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      // A clean-up holds it and is removing it.
      close(fd);
      continue;
    }
    // Other lock errors: a file system without locks. The download still runs; a clean-up
    // cannot lock the folder either and so leaves it alone.
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);
      continue;
    }
    PartialFolder folder;
    folder.path_ = pattern;
    folder.fd_ = fd;
    return folder;
  }
  return fail("cannot keep a folder in " + parent.string());
}

PartialFolder::PartialFolder(PartialFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

PartialFolder& PartialFolder::operator=(PartialFolder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PartialFolder::~PartialFolder() { release(); }

void PartialFolder::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
}

void PartialFolder::remove() {
  if (fd_ >= 0 && empty_partial_folder(fd_, geteuid())) rmdir(path_.c_str());
  release();
}

std::size_t remove_stale_partial_folders(const fs::path& folder) {
  const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return 0;
  const uid_t owner = geteuid();
  std::size_t removed = 0;
  for (const auto& name : entry_names(folder_fd).value_or(std::vector<std::string>{})) {
    if (!is_partial_folder_name(name)) continue;
    struct stat seen{};
    if (fstatat(folder_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(seen.st_mode) || seen.st_uid != owner) continue;
    const int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened{};
    // The lock: a running download holds it. A file system that cannot lock leaves no way to
    // tell, so such folders stay.
    const bool ours = fstat(fd, &opened) == 0 && same_file(seen, opened) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ours && empty_partial_folder(fd, owner)) {
      struct stat now{};
      if (fstatat(folder_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(seen, now) &&
          unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0)
        ++removed;
    }
    close(fd);
  }
  close(folder_fd);
  return removed;
}

}  // namespace corvane::shell::linux_backend
