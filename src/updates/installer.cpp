#include "updates/installer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/configuration.h"
#include "system/child_process.h"
#include "updates/bundle_marker.h"
#include "updates/semver.h"

extern char** environ;

namespace corvane::updates {
namespace {

std::mutex install_mutex;

constexpr auto kVersionProbeTimeout = std::chrono::seconds(15);
constexpr std::size_t kMaxVersionOutput = 4096;

bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

// Removes a temporary folder when the installation leaves its scope, unless kept.
class TempFolder {
 public:
  TempFolder(system::FileSystem& fs, std::filesystem::path path) : fs_(fs), path_(std::move(path)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (kept_) return;
    // Only a folder known to be gone is left alone.
    if (const auto present = fs_.entry_exists(path_); !present || *present) (void)fs_.remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  system::FileSystem& fs_;
  std::filesystem::path path_;
  bool kept_ = false;
};

bool same_version(std::string_view a, std::string_view b) {
  const auto pa = parse_semver(strip_leading_v(a));
  const auto pb = parse_semver(strip_leading_v(b));
  return (pa && pb) ? !differs(*pa, *pb) : a == b;
}

// The bundle to replace: a folder at an absolute path holding a marked bundle of `app` and
// nothing of anyone else's.
Result<BundleMarker> check_current_bundle(const std::filesystem::path& bundle, std::string_view app) {
  std::error_code ec;
  const auto bundle_status = std::filesystem::symlink_status(bundle, ec);
  if (ec || !std::filesystem::is_directory(bundle_status) || !bundle.is_absolute() || !bundle.has_filename())
    return fail("the application folder to update does not exist: " + bundle.string());
  auto current = read_bundle_marker(bundle);
  if (!current) return fail(current.error());
  if (current->app != app) return fail("the folder is a bundle of another app: " + current->app);
  if (auto contents = check_bundle_contents(bundle, *current); !contents) return fail(contents.error());
  return current;
}

}  // namespace

Status check_install_possible(const std::filesystem::path& bundle, const InstallOptions& options) {
  system::FileSystem& fs = options.file_system ? *options.file_system : system::local_file_system();
  const std::string app = options.app_id.empty() ? std::string(config::kIdentifier) : options.app_id;
  if (auto current = check_current_bundle(bundle, app); !current) return fail(current.error());
  // The installation's first step, tried: a folder made beside the bundle and removed again.
  const auto trial =
      fs.make_temp_dir(bundle.parent_path(), "." + bundle.filename().string() + std::string(kReceiveInfix));
  if (!trial) return fail("cannot write beside the application folder: " + trial.error());
  (void)fs.remove_all(*trial);
  return {};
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

std::string version_line(std::string_view version) {
  return std::string(config::kProductName) + " " + std::string(version);
}

Result<std::string> run_version_probe(const std::filesystem::path& executable) {
  return run_version_probe_within(executable, kVersionProbeTimeout);
}

Result<std::string> run_version_probe_within(const std::filesystem::path& executable,
                                             std::chrono::milliseconds time_limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("could not make a pipe");
  // A group of its own, so that whatever it starts ends with it.
  const system::ChildSetup setup(system::ChildSetup::Group::Own, system::ChildSetup::Output::Inherited,
                                 system::ChildSetup::Output::Discarded, out[1]);
  std::string program = executable.string();
  std::string flag = "--version";
  std::vector<char*> argv{program.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return fail("could not start " + program + ": " + std::strerror(rc));
  }

  // One deadline for reading the output and for the exit: a child that closes its output and
  // then lingers runs out the same clock.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + time_limit;
  const auto left_ms = [&] {
    return std::max<std::chrono::milliseconds::rep>(
        0, std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count());
  };
  std::string output;
  bool exited = false;
  int status = 0;
  char buf[512];
  int fd = out[0];
  while (left_ms() > 0) {
    // Seen without being reaped: while it is a zombie its id, and so its group's, stays taken.
    siginfo_t info{};
    exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid;
    if (fd < 0) {
      if (exited) break;
      // Output closed by a child that is still running: wait for its exit on the same clock.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left_ms(), 10)));
      continue;
    }
    // Once it has exited, only what it already wrote is read; something it left running
    // may hold the pipe open.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, exited ? 0 : static_cast<int>(std::min<long long>(left_ms(), 50)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (exited) break;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      fd = -1;
    } else if (output.size() < kMaxVersionOutput) {
      output.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  // Whatever is left of the group goes, the child itself too when it did not finish in time.
  ::killpg(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exited) return fail("`--version` did not finish in time");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("`--version` failed");
  return output;
}

FolderClaim::FolderClaim(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

FolderClaim::FolderClaim(FolderClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderClaim::~FolderClaim() {
  if (fd_ >= 0) ::close(fd_);
}

Status check_bundle_candidate(const std::filesystem::path& folder, std::string_view app,
                              std::string_view version, std::string_view executable,
                              const VersionProbe& probe) {
  auto marker = read_bundle_marker(folder);
  if (!marker) return fail("the new version is no bundle: " + marker.error());
  if (marker->app != app) return fail("the new bundle is for another app: " + marker->app);
  if (!same_version(marker->version, version))
    return fail("the new bundle is version " + marker->version + ", not " + std::string(version));
  if (!executable.empty() && marker->executable != executable)
    return fail("the new bundle's executable is " + marker->executable + ", not " + std::string(executable));
  if (auto contents = check_bundle_contents(folder, *marker); !contents)
    return fail("the new bundle is incomplete: " + contents.error());
  if (!probe) return {};
  const auto printed = probe(folder / marker->executable);
  if (!printed) return fail("the new version does not start: " + printed.error());
  std::string_view text = *printed;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text != version_line(marker->version))
    return fail("the new version reports itself as \"" + std::string(text.substr(0, 200)) + "\"");
  return {};
}

Result<SwappedBundle> swap_in_bundle(system::FileSystem& fs, const std::filesystem::path& receive,
                                     const std::filesystem::path& bundle) {
  // Claimed before the exchange: the claim is on the folder itself and goes with it to the
  // receiving folder's name, where a sweep would otherwise find it unclaimed for a moment.
  FolderClaim previous_claim(bundle);
  const auto exchanged = fs.exchange(receive, bundle);
  if (!exchanged) {
    SwappedBundle swapped{receive, receive, true, std::move(previous_claim)};
    return swapped;
  }
  if (exchanged != std::errc::function_not_supported) {
    if (is_permission_error(exchanged))
      return fail("no permission to replace the application folder " + bundle.string() + ": " +
                  exchanged.message());
    return fail("could not swap in the new application folder: " + exchanged.message());
  }

  // Two renames, the old bundle put back if the second fails.
  auto hold_path =
      fs.make_temp_dir(bundle.parent_path(), "." + bundle.filename().string() + std::string(kHoldInfix));
  if (!hold_path) return fail(hold_path.error());
  TempFolder hold(fs, *hold_path);
  FolderClaim hold_claim(hold.path());
  const auto aside = hold.path() / kHeldAsideName;
  if (const auto moved = fs.rename(bundle, aside)) {
    if (is_permission_error(moved))
      return fail("no permission to replace the application folder " + bundle.string() + ": " +
                  moved.message());
    return fail("could not move the application folder aside: " + moved.message());
  }
  if (const auto placed = fs.rename(receive, bundle)) {
    std::string recovery;
    if (fs.rename(aside, bundle)) {
      hold.keep();
      recovery = "; the previous application folder was kept at " + aside.string();
    }
    return fail("could not move the new application folder into place: " + placed.message() + recovery);
  }
  hold.keep();
  SwappedBundle swapped{aside, hold.path(), false, std::move(hold_claim)};
  return swapped;
}

InstalledUpdate::InstalledUpdate(system::FileSystem& fs, std::filesystem::path bundle,
                                 std::filesystem::path previous, std::filesystem::path holder, bool exchanged,
                                 FolderClaim claim)
    : fs_(fs),
      bundle_(std::move(bundle)),
      previous_(std::move(previous)),
      holder_(std::move(holder)),
      exchanged_(exchanged),
      claim_(std::move(claim)) {}

Status InstalledUpdate::roll_back() {
  if (done_) return fail("the update was already settled");
  std::lock_guard lock(install_mutex);
  if (exchanged_) {
    if (const auto ec = fs_.exchange(previous_, bundle_))
      return fail("could not put the previous version back: " + ec.message());
  } else {
    // The holder held the previous bundle as "current_app"; the failed one goes beside it.
    const auto failed = holder_ / "failed_app";
    if (const auto ec = fs_.rename(bundle_, failed))
      return fail("could not move the new version aside: " + ec.message());
    if (const auto ec = fs_.rename(previous_, bundle_)) {
      (void)fs_.rename(failed, bundle_);
      return fail("could not put the previous version back: " + ec.message());
    }
  }
  done_ = true;
  (void)fs_.remove_all(holder_);
  return {};
}

void InstalledUpdate::finish() {
  if (done_) return;
  done_ = true;
  (void)fs_.remove_all(holder_);
}

Result<std::unique_ptr<InstalledUpdate>> install_bundle(std::span<const std::uint8_t> archive,
                                                        const std::filesystem::path& bundle,
                                                        std::string_view version,
                                                        const InstallOptions& options) {
  std::unique_lock lock(install_mutex, std::try_to_lock);
  if (!lock) return fail(std::string(kInstallBusyError));
  system::FileSystem& fs = options.file_system ? *options.file_system : system::local_file_system();
  const std::string app = options.app_id.empty() ? std::string(config::kIdentifier) : options.app_id;

  std::error_code ec;
  const auto bundle_status = std::filesystem::symlink_status(bundle, ec);
  const auto current = check_current_bundle(bundle, app);
  if (!current) return fail(current.error());

  const auto parent = bundle.parent_path();
  const auto name = bundle.filename().string();
  auto receive_path = fs.make_temp_dir(parent, "." + name + std::string(kReceiveInfix));
  if (!receive_path) return fail(receive_path.error());
  TempFolder receive(fs, *receive_path);
  // The sweep of another process leaves a claimed folder alone; in this one it waits for the
  // installation lock.
  FolderClaim receive_claim(receive.path());

  auto extracted = extract_bundle_archive(archive, receive.path(), options.limits);
  if (!extracted) return fail(extracted.error());
  // The temporary folder was made private; the new bundle takes the archive's folder
  // permissions (masked), or else those of the bundle it replaces. Its owner keeps full access.
  const auto mode = extracted->top_folder_mode.value_or(static_cast<unsigned>(bundle_status.permissions()));
  std::filesystem::permissions(receive.path(),
                               static_cast<std::filesystem::perms>((mode & kUnpackedModeMask) | 0700), ec);
  if (auto ok =
          check_bundle_candidate(receive.path(), app, version, current->executable, options.probe_version);
      !ok)
    return fail(ok.error());

  auto swapped = swap_in_bundle(fs, receive.path(), bundle);
  if (!swapped) return fail(swapped.error());
  receive.keep();
  if (options.touch) options.touch(bundle);
  return std::make_unique<InstalledUpdate>(fs, bundle, swapped->previous, swapped->holder, swapped->exchanged,
                                           std::move(swapped->claim));
}

void sweep_install_leftovers(const std::filesystem::path& bundle, system::FileSystem& fs) {
  if (!bundle.is_absolute() || !bundle.has_filename()) return;
  // An installation of this process is never swept mid-way.
  std::lock_guard lock(install_mutex);
  const auto name = bundle.filename().string();
  const std::string receive = "." + name + std::string(kReceiveInfix);
  const std::string hold = "." + name + std::string(kHoldInfix);
  std::error_code ec;
  std::filesystem::directory_iterator it(bundle.parent_path(), ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto entry_name = it->path().filename().string();
    // mkdtemp's six characters follow our prefix; anything else is not ours.
    const bool ours = (entry_name.starts_with(receive) && entry_name.size() == receive.size() + 6) ||
                      (entry_name.starts_with(hold) && entry_name.size() == hold.size() + 6);
    if (!ours || it->symlink_status(ec).type() != std::filesystem::file_type::directory) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // A folder an update still holds (the previous bundle of a relaunch being checked, an
    // unpacking under way in another process) is not a leftover.
    const FolderClaim claim(it->path());
    if (!claim.held()) continue;
    (void)fs.remove_all(it->path());
  }
}

}  // namespace corvane::updates
