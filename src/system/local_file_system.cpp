/*
 * Carries out the FileSystem operations on the real disk, mostly as thin layers over
 * std::filesystem and the two writers of file_writer. System calls are used directly where the
 * mode, link handling or an atomic exchange matters. Operations that return Status or Result turn
 * a failure into a message, while rename, exchange and remove_all pass back a bare error code so
 * callers can branch on it. local_file_system hands out one shared instance.
 */
#include "system/local_file_system.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/file_writer.h"

namespace corvane::system {
namespace {

std::string describe(std::string_view what, const std::filesystem::path& path, const std::error_code& ec) {
  return std::string(what) + " " + path.string() + ": " + ec.message();
}

}  // namespace

Result<bool> LocalFileSystem::exists(const std::filesystem::path& path) {
  std::error_code ec;
  const bool found = std::filesystem::exists(path, ec);
  if (ec) return fail(describe("could not look for", path, ec));
  return found;
}

Result<bool> LocalFileSystem::entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  // Tested before ec, which a missing path can set too; here missing is an answer, not a failure.
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return fail(describe("could not look for", path, ec));
  return true;
}

Status LocalFileSystem::create_directory(const std::filesystem::path& path) {
  // Not std::filesystem's, which asks for 0777 and leaves the rest to the mask.
  if (::mkdir(path.c_str(), kFolderMode) == 0) return {};
  const std::error_code ec(errno, std::generic_category());
  std::error_code ignored;
  if (ec == std::errc::file_exists && std::filesystem::is_directory(path, ignored)) return {};
  return fail(describe("could not create folder", path, ec));
}

Status LocalFileSystem::create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  const auto parent = path.parent_path();
  // This ends the recursion at the root, which is its own parent path.
  if (!path.has_relative_path() || parent == path) return create_directory(path);
  if (!parent.empty()) {
    // Parents come first: for "a/b/c" with only "a" present, the inner call makes "a/b", and then
    // "c" is made inside it.
    if (auto made = create_directories(parent); !made) return made;
  }
  // "a/b/" names "a/b" itself.
  if (!path.has_filename()) return {};
  return create_directory(path);
}

Status LocalFileSystem::write_file(const std::filesystem::path& path, std::string_view contents,
                                   unsigned mode) {
  return write_file_whole(path, contents, mode);
}

Status LocalFileSystem::rewrite_file(const std::filesystem::path& path, std::string_view contents,
                                     unsigned new_mode) {
  return rewrite_file_whole(path, contents, new_mode);
}

Status LocalFileSystem::copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                  unsigned mode) {
  // O_NOFOLLOW refuses a link as the last part of the path, and fstat below checks the opened file
  // itself, so the name cannot come to mean another file between check and read.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(describe("could not open", from, std::error_code(errno, std::generic_category())));
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(from.string() + " is not a regular file");
  }
  // O_EXCL makes an existing target an error and leaves it untouched. The unlink after a later
  // failure therefore concerns a file created here, not one that was there before.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const std::error_code ec(errno, std::generic_category());
    ::close(in);
    return fail(describe("could not create", to, ec));
  }
  Status copied;
  char buffer[1 << 16];
  // Ends at end of file, on a read error, or when a failed write has turned copied into a failure;
  // the break in the inner loop leaves only that loop.
  while (copied) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = fail(describe("could not read", from, std::error_code(errno, std::generic_category())));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copied = fail(describe("could not write", to, std::error_code(errno, std::generic_category())));
        break;
      }
      done += w;
    }
  }
  if (copied && ::fchmod(out, static_cast<mode_t>(mode)) != 0)
    copied = fail(describe("could not set the mode of", to, std::error_code(errno, std::generic_category())));
  if (copied && ::fsync(out) != 0)
    copied = fail(describe("could not flush", to, std::error_code(errno, std::generic_category())));
  if (::close(out) != 0 && copied)
    copied = fail(describe("could not write", to, std::error_code(errno, std::generic_category())));
  ::close(in);
  if (!copied) ::unlink(to.c_str());
  return copied;
}

Status LocalFileSystem::remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);  // false without an error when it is already gone
  if (ec) return fail(describe("could not remove", path, ec));
  return {};
}

Result<std::string> LocalFileSystem::read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not open " + path.string());
  std::string contents;
  // Read one byte past the limit to tell "exactly the limit" from "too long".
  contents.resize(max_bytes + 1);
  in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case; only the
  // bad bit counts as a read error.
  if (in.bad()) return fail("could not read " + path.string());
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > max_bytes) return fail("file too large: " + path.string());
  contents.resize(got);
  return contents;
}

std::error_code LocalFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

std::error_code LocalFileSystem::exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int err = errno;
  // Several codes can mean that the kernel or the file system lacks the exchange; callers get one
  // value to test.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP)
    return std::make_error_code(std::errc::function_not_supported);
  return {err, std::generic_category()};
}

std::error_code LocalFileSystem::remove_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
}

Result<std::filesystem::path> LocalFileSystem::make_temp_dir(const std::filesystem::path& parent,
                                                             std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern holds the new folder's path
  // afterwards; the folder is open to its owner only.
  if (!::mkdtemp(pattern.data()))
    return fail("could not create a temporary folder beside the application: " +
                std::generic_category().message(errno));
  return std::filesystem::path(pattern);
}

FileSystem& local_file_system() {
  // Built once, on the first call, even when threads race to it; callers borrow the reference.
  static LocalFileSystem instance;
  return instance;
}

}  // namespace corvane::system
