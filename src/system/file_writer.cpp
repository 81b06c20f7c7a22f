/*
 * Replaces a file's contents through a temporary file in the same folder, so that the closing
 * rename stays on one file system and readers meet either the old contents or the new.
 * write_file_whole carries the work; rewrite_file_whole first finds which file and which mode
 * apply, then hands over to it. The order is fixed: write, set the mode, flush, close, rename,
 * then sync the folder.
 */
#include "system/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace corvane::system {
namespace {

constexpr int kTempAttempts = 100;

std::string describe(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Unique within the process (counter) and across processes (pid); O_EXCL settles the rest.
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  const std::string name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  return path.parent_path() / name;
}

Status write_all(int fd, std::string_view contents, const std::filesystem::path& temp) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(describe("could not write", temp, errno));
    }
    // write() may take only part of the data, so the rest is tried again.
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself durable; a folder that cannot be synced does not undo the write.
void sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which stands for the working folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_whole(const std::filesystem::path& path, std::string_view contents, unsigned mode) {
  if (path.filename().empty()) return fail("not a file path: " + path.string());

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    temp = temp_path_for(path);
    // Owner-only until the mode is set: the mask can only take bits away from this.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a taken name leads to another try, with a new counter value; any other error ends the
    // search at once.
    if (fd < 0 && errno != EEXIST) return fail(describe("could not create", temp, errno));
  }
  if (fd < 0) return fail(describe("could not create", temp, EEXIST));

  Status written = write_all(fd, contents, temp);
  if (written && ::fchmod(fd, static_cast<mode_t>(mode)) != 0)
    written = fail(describe("could not set the mode of", temp, errno));
  // Flushed before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (written && ::fsync(fd) != 0) written = fail(describe("could not flush", temp, errno));
  // Closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && written) written = fail(describe("could not close", temp, errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0)
    written = fail(describe("could not replace", path, errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_folder(path.parent_path());
  return {};
}

Status rewrite_file_whole(const std::filesystem::path& path, std::string_view contents, unsigned new_mode) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  // A missing path can set ec as well, so the type tells it from a real failure.
  if (ec && status.type() != std::filesystem::file_type::not_found)
    return fail("could not look for " + path.string() + ": " + ec.message());
  if (status.type() == std::filesystem::file_type::not_found)
    return write_file_whole(path, contents, new_mode);
  // The file a link names is the one to change; a link that points nowhere gets its file made.
  auto target = path;
  if (status.type() == std::filesystem::file_type::symlink) {
    target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return fail("could not follow the link " + path.string() + ": " + ec.message());
  }
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return write_file_whole(target, contents, new_mode);
    return fail(describe("could not read the mode of", target, errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(target.string() + " is not a regular file");
  // The replacement is a new file, so the old permission bits, including set-id and sticky, are
  // passed on: 0640 stays 0640.
  return write_file_whole(target, contents, static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace corvane::system
