#pragma once
// When the application looks for updates and what the user sees of it: the automatic
// schedule, the check from the tray menu, the deferral while the window is visible, and the
// relaunch after an installation.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/app_handle.h"
#include "base/stop_signal.h"
#include "system/skipped_release_file.h"
#include "updates/process_launcher.h"
#include "updates/rollout.h"
#include "updates/rollout_draw_file.h"
#include "updates/updater.h"

namespace corvane::updates {

inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr std::chrono::seconds kCheckInterval{21600};
inline constexpr std::chrono::seconds kDeferralWait{600};
inline constexpr std::string_view kUpdatedEvent = "updated";
// The standard-error line of a failed installation: prefix, version, middle, the error's text.
inline constexpr std::string_view kInstallFailedPrefix = "corvane-portal: the update to ";
inline constexpr std::string_view kInstallFailedMiddle = " was not installed: ";
// The line of an automatic check that a phased release does not reach yet: prefix, version, this.
inline constexpr std::string_view kRolloutNotYetMiddle =
    " waits: the release is phased in and has not reached this install yet";
inline constexpr std::string_view kRolloutHaltedMiddle = " waits: the release is halted";

// One check at a time per process. A manual check that starts while another check runs
// does not start a second one: if that check is deferring an installation, the manual check
// takes its release over and installs it at once; otherwise the running check reports its
// outcome once more for each such request, as if each had found that result, and installs at
// once when it finds a release. An automatic check that starts while another runs does nothing.
// The release an automatic check holds while it defers; a manual check may claim it.
struct DeferredRelease {
  Release release;
  bool claimed = false;  // guarded by the gate's mutex
};

class InstallGate {
 public:
  std::mutex mutex;
  // Guarded by mutex:
  bool checking = false;                      // a check owns the gate
  int joined = 0;                             // manual requests that arrived while it ran
  std::shared_ptr<DeferredRelease> deferred;  // set while the owning check defers
  bool bundle_replaced = false;               // a new version proved healthy; this process is ending
  std::set<std::string> skipped;              // versions whose relaunch failed and were rolled back
  bool skip_file_read = false;                // the file's version has been added to `skipped`
  // Leftovers of an interrupted installation are due to be swept, by the next check that
  // takes the gate and before it looks for a release: never beside a check that installs.
  bool sweep_due = false;
  // Keeps the last rolled-back version across restarts, until a release at least as new has
  // been installed; nullptr: the skip lasts for this process only.
  const system::SkippedReleaseFile* skip_file = nullptr;
  // This install's draw for phased releases, read (or made) when a phased release is first met;
  // without a file, a draw for this process only.
  const RolloutDrawFile* draw_file = nullptr;
  std::optional<double> draw;
};

// A relaunch that was rolled back writes one line too: prefix, version, this, the reason.
inline constexpr std::string_view kRolledBackMiddle = " was rolled back: ";

// What one check works with. The gate and the stop signal belong to whoever runs the checks
// (UpdateTasks in the application), so they are given, never assumed.
struct CheckOptions {
  CheckOptions(InstallGate& check_gate, const base::StopSignal& check_stop)
      : gate(&check_gate), stop(&check_stop) {}

  InstallGate* gate;             // never null
  const base::StopSignal* stop;  // never null; ends a deferral early
  ProcessLauncher launch = spawn_process;
  HealthCheck healthy = [](int pid, int report_fd, const base::StopSignal& cancel) {
    return wait_until_healthy(pid, report_fd, cancel);
  };
  ProcessEnder end = end_process;
  // The calendar time that phased releases are measured in (not the monotonic clock).
  std::function<WallTime()> wall_now = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  };
};

// One check, manual (from the tray menu) or automatic; every outcome is handled inside.
void check_for_updates(base::AppHandle& app, bool manual, Updater& updater, const CheckOptions& options);

// The automatic checks: 30 s after start, then 6 h after the end of each check, on a thread of
// its own and with time read from the application's clock. No catch-up, no jitter.
class UpdateSchedule {
 public:
  // `stop` ends the schedule (and any deferral of its checks); options.stop is set to it.
  UpdateSchedule(base::AppHandle& app, Updater& updater, base::StopSignal& stop, CheckOptions options);
  ~UpdateSchedule();
  UpdateSchedule(const UpdateSchedule&) = delete;
  UpdateSchedule& operator=(const UpdateSchedule&) = delete;

  void start();
  // Signals the stop and joins the thread. Never from the schedule's own thread: a check that
  // ends the application only asks the UI loop to quit, and the way out joins from there.
  // (With its first check the schedule has what a crashed installation left beside the bundle
  // swept; by then the health check of a relaunch that started this process is over.)
  void join();

 private:
  void run();

  base::AppHandle& app_;
  Updater& updater_;
  base::StopSignal& stop_;
  CheckOptions options_;
  std::thread thread_;
};

// The application's background update work: the schedule and the checks from the tray menu,
// each on its own thread, all ended together at exit.
class UpdateTasks {
 public:
  using UpdaterFactory = std::function<std::unique_ptr<Updater>(const base::StopSignal& cancel)>;

  // By default every check builds a RemoteUpdater from the configured settings.
  explicit UpdateTasks(UpdaterFactory factory = {}, ProcessLauncher launch = spawn_process);
  ~UpdateTasks();
  UpdateTasks(const UpdateTasks&) = delete;
  UpdateTasks& operator=(const UpdateTasks&) = delete;

  // Keeps the version of a rolled-back relaunch in `file`, so that it is skipped after a
  // restart too. Call before any check starts.
  void keep_skipped_release_in(system::SkippedReleaseFile file);
  // Keeps this install's draw for phased releases in `file`. Call before any check starts.
  void keep_rollout_draw_in(RolloutDrawFile file);
  // Starts the schedule once; later calls do nothing.
  void start_schedule(base::AppHandle& app);
  // Starts one manual check on a new thread and returns at once.
  void start_manual_check(base::AppHandle& app);
  // Ends deferrals and transfers in progress and joins every thread. Idempotent. Called on the
  // way out, never from one of the checks' threads.
  void stop();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  CheckOptions options();
  void reap_finished_locked();

  UpdaterFactory factory_;
  ProcessLauncher launch_;
  base::StopSignal stop_;
  std::optional<system::SkippedReleaseFile> skip_file_;
  std::optional<RolloutDrawFile> draw_file_;
  InstallGate gate_;
  std::mutex mutex_;
  std::unique_ptr<Updater> schedule_updater_;
  std::unique_ptr<UpdateSchedule> schedule_;
  std::vector<Task> tasks_;
};

}  // namespace corvane::updates
