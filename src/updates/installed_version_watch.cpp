#include "updates/installed_version_watch.h"

#include <cstdint>
#include <iostream>
#include <system_error>
#include <tuple>

#include <sys/stat.h>

#include "config/configuration.h"
#include "shell/shell.h"
#include "updates/bundle_marker.h"

namespace corvane::updates {
namespace {

bool entry_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

InstalledState look_at_installed(const std::filesystem::path& bundle, std::string_view running_version,
                                 std::string_view app, const VersionProbe& probe) {
  const auto marker_path = bundle / config::build::kBundleMarker;
  if (!entry_exists(marker_path)) {
    // Removal takes the marker and the executable; one without the other is work in progress.
    return entry_exists(bundle / "corvane-portal") ? InstalledState{InstalledState::Unsettled, {}}
                                                   : InstalledState{InstalledState::Gone, {}};
  }
  const auto marker = read_bundle_marker(bundle);
  if (!marker || marker->app != app) return {InstalledState::Unsettled, {}};
  if (marker->version == running_version) return {InstalledState::Same, {}};
  if (!check_bundle_contents(bundle, *marker)) return {InstalledState::Unsettled, {}};
  const auto answered = probe ? probe(bundle / marker->executable) : Result<std::string>(fail("no probe"));
  if (!answered) return {InstalledState::Unsettled, {}};
  std::string_view line = *answered;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line != version_line(marker->version)) return {InstalledState::Unsettled, {}};
  return {InstalledState::Changed, marker->version};
}

InstalledVersionWatch::InstalledVersionWatch(base::AppHandle& app, InstalledVersionWatchOptions options)
    : app_(app), options_(std::move(options)) {}

InstalledVersionWatch::~InstalledVersionWatch() { stop(); }

void InstalledVersionWatch::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void InstalledVersionWatch::stop() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool InstalledVersionWatch::window_hidden() {
  const auto window = app_.find_main_window();
  if (!window) return true;
  const auto state = window->snapshot();
  return state && !state->visible;
}

bool InstalledVersionWatch::restart(const std::string& version) {
  // The new process must become the one instance.
  app_.release_single_instance();
  StartReportPipe report;
  const auto pid = !report.ok() ? Result<int>(fail("no pipe for its start report"))
                   : options_.launch
                       ? options_.launch(options_.bundle / "corvane-portal",
                                         {std::string(config::kHiddenSwitch)}, report.write_end())
                       : Result<int>(fail("no launcher"));
  report.close_write_end();
  std::string problem;
  if (pid) {
    const auto health =
        options_.healthy ? options_.healthy(*pid, report.read_end(), stop_) : RelaunchHealth::Healthy;
    if (health == RelaunchHealth::Healthy) {
      app_.finish_hand_off();
      app_.quit(0);
      return true;
    }
    if (options_.end) options_.end(*pid);
    problem = health == RelaunchHealth::HandedOver ? "another running instance took its start"
                                                   : "it did not start properly";
  } else {
    problem = "it could not be started: " + pid.error();
  }
  (void)app_.retake_single_instance();
  std::cerr << "corvane-portal: the installed version " << version << " is not running yet: " << problem
            << std::endl;
  return false;
}

void InstalledVersionWatch::run() {
  // The marker is looked into again only when it changed, or while the bundle was unsettled:
  // a new version found while the window is visible is probed once, not at every poll.
  // (present, inode, modification time, size); all zero when there is no marker.
  using MarkerStamp = std::tuple<bool, ino_t, std::int64_t, std::int64_t, off_t>;
  bool looked = false;
  MarkerStamp seen{};
  InstalledState state;
  auto noticed = InstalledState::Same;
  int unsettled = 0;
  // Checked at once too: the package manager may have replaced the files while this started.
  while (!stop_.stop_requested()) {
    struct stat st{};
    const auto marker = options_.bundle / config::build::kBundleMarker;
    const MarkerStamp now = ::lstat(marker.c_str(), &st) == 0
                                ? MarkerStamp(true, st.st_ino, std::int64_t{st.st_mtim.tv_sec},
                                              std::int64_t{st.st_mtim.tv_nsec}, st.st_size)
                                : MarkerStamp{};
    if (!looked || now != seen || state.kind == InstalledState::Unsettled) {
      state = look_at_installed(options_.bundle, options_.running_version, options_.app_id, options_.probe);
      looked = true;
      seen = now;
    }
    auto pause = options_.poll;
    // The package manager is done within seconds; a bundle that stays unsettled (a new
    // executable that does not answer) is looked at less often.
    unsettled = state.kind == InstalledState::Unsettled ? unsettled + 1 : 0;
    if (unsettled >= kUnsettledLooksAtFullPace) pause = kRestartRetryPause;
    if (state.kind != noticed) {
      noticed = state.kind;
      if (state.kind == InstalledState::Changed)
        std::cerr << "corvane-portal: version " << state.version
                  << " is installed; this copy restarts into it once its window is hidden" << std::endl;
      else if (state.kind == InstalledState::Gone)
        std::cerr << "corvane-portal: the package was removed; this copy quits once its window is hidden"
                  << std::endl;
    }
    if ((state.kind == InstalledState::Changed || state.kind == InstalledState::Gone) && window_hidden()) {
      if (state.kind == InstalledState::Gone) {
        // Removed: there is nothing to restart into.
        app_.quit(0);
        return;
      }
      if (restart(state.version)) return;
      pause = kRestartRetryPause;
    }
    if (!app_.clock().sleep_for(pause, stop_)) return;
  }
}

}  // namespace corvane::updates
