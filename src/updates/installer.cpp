#include "updates/installer.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updates/archive_extraction.h"

extern char** environ;

namespace corvane::updates {
namespace {

std::mutex install_mutex;

class RealInstallFileSystem final : public InstallFileSystem {
 public:
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
  }
  std::error_code remove_all(const std::filesystem::path& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec;
  }
  Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& parent,
                                              std::string_view prefix) override {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      return fail("could not create a temporary folder beside the application: " +
                  std::generic_category().message(errno));
    return std::filesystem::path(pattern);
  }
};

bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

// Removes a temporary folder when the installation leaves its scope, whatever the outcome.
class TempFolder {
 public:
  TempFolder(InstallFileSystem& fs, std::filesystem::path path) : fs_(fs), path_(std::move(path)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (kept_) return;
    std::error_code ec;
    if (std::filesystem::symlink_status(path_, ec).type() != std::filesystem::file_type::not_found)
      (void)fs_.remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder on disk: it holds the only copy of the previous bundle.
  void keep() { kept_ = true; }

 private:
  bool kept_ = false;
  InstallFileSystem& fs_;
  std::filesystem::path path_;
};

}  // namespace

InstallFileSystem& real_install_file_system() {
  static RealInstallFileSystem fs;
  return fs;
}

void touch_bundle(const std::filesystem::path& bundle) {
  std::string program = "touch";
  std::string target = bundle.string();
  std::vector<char*> argv{program.data(), target.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "touch", nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Status install_bundle(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle,
                      InstallFileSystem& fs, const TouchFunction& touch) {
  std::unique_lock lock(install_mutex, std::try_to_lock);
  if (!lock) return fail(std::string(kInstallBusyError));

  std::error_code ec;
  const auto bundle_status = std::filesystem::status(bundle, ec);
  if (ec || !std::filesystem::is_directory(bundle_status) || !bundle.is_absolute() || !bundle.has_filename())
    return fail("the application folder to update does not exist: " + bundle.string());
  const auto parent = bundle.parent_path();
  const auto name = bundle.filename().string();

  auto receive_path = fs.make_temp_dir(parent, "." + name + ".update-");
  if (!receive_path) return fail(receive_path.error());
  TempFolder receive(fs, *receive_path);
  auto hold_path = fs.make_temp_dir(parent, "." + name + ".previous-");
  if (!hold_path) return fail(hold_path.error());
  TempFolder hold(fs, *hold_path);

  auto extracted = extract_bundle_archive(archive, receive.path());
  if (!extracted) return fail(extracted.error());
  // The temporary folder was made private; the new bundle takes the archive's folder
  // permissions, or else those of the bundle it replaces.
  const auto mode = extracted->top_folder_mode.value_or(static_cast<unsigned>(bundle_status.permissions()));
  std::filesystem::permissions(receive.path(), static_cast<std::filesystem::perms>(mode & 07777), ec);

  const auto aside = hold.path() / kHeldAsideName;
  if (const auto moved = fs.rename(bundle, aside)) {
    if (is_permission_error(moved))
      return fail("no permission to replace the application folder " + bundle.string() + ": " +
                  moved.message());
    return fail("could not move the application folder aside: " + moved.message());
  }
  std::string recovery;
  auto put_back = [&] {
    if (fs.rename(aside, bundle)) {
      hold.keep();
      recovery = "; the previous application folder was kept at " + aside.string();
    }
  };

  if (std::filesystem::symlink_status(bundle, ec).type() != std::filesystem::file_type::not_found) {
    if (const auto removed = fs.remove_all(bundle)) {
      put_back();
      return fail("could not clear the application folder's place: " + removed.message() + recovery);
    }
  }
  if (const auto placed = fs.rename(receive.path(), bundle)) {
    put_back();
    return fail("could not move the new application folder into place: " + placed.message() + recovery);
  }
  if (touch) touch(bundle);
  return {};
}

}  // namespace corvane::updates
