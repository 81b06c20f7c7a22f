#pragma once
// When the application looks for updates and what the user sees of it: the automatic
// schedule, the check from the tray menu, the deferral while the window is visible, and the
// relaunch after an installation.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/app_handle.h"
#include "shell/stop_signal.h"
#include "updates/process_launcher.h"
#include "updates/updater.h"

namespace corvane::updates {

inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr std::chrono::seconds kCheckInterval{21600};
inline constexpr std::chrono::seconds kDeferralWait{600};
inline constexpr std::string_view kUpdatedEvent = "updated";
// The standard-error line of a failed installation: prefix, version, middle, the error's text.
inline constexpr std::string_view kInstallFailedPrefix = "corvane-portal: the update to ";
inline constexpr std::string_view kInstallFailedMiddle = " was not installed: ";

// Lets one installation (and its relaunch) happen per process: a check that reaches the
// installation while another is installing, or after one has replaced the bundle, ends
// quietly instead of replacing the bundle again and starting a second new process.
class InstallGate {
 public:
  std::mutex mutex;
  bool bundle_replaced = false;  // guarded by mutex
};

struct CheckOptions {
  ProcessLauncher launch = spawn_process;
  const shell::StopSignal* stop = nullptr;  // ends a deferral early; nullptr: never
  InstallGate* gate = nullptr;              // nullptr: the process-wide gate
};

// One check, manual (from the tray menu) or automatic; every outcome is handled inside.
void check_for_updates(shell::AppHandle& app, bool manual, Updater& updater,
                       const CheckOptions& options = {});

// The automatic checks: 30 s after start, then 6 h after the end of each check, on a thread of
// its own and with time read from the application's clock. No catch-up, no jitter.
class UpdateSchedule {
 public:
  // `stop` ends the schedule (and any deferral of its checks); options.stop is set to it.
  UpdateSchedule(shell::AppHandle& app, Updater& updater, shell::StopSignal& stop, CheckOptions options = {});
  ~UpdateSchedule();
  UpdateSchedule(const UpdateSchedule&) = delete;
  UpdateSchedule& operator=(const UpdateSchedule&) = delete;

  void start();
  // Signals the stop and joins the thread.
  void join();
  bool runs_on_this_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  void run();

  shell::AppHandle& app_;
  Updater& updater_;
  shell::StopSignal& stop_;
  CheckOptions options_;
  std::thread thread_;
};

// The application's background update work: the schedule and the checks from the tray menu,
// each on its own thread, all ended together at exit.
class UpdateTasks {
 public:
  using UpdaterFactory = std::function<std::unique_ptr<Updater>(const shell::StopSignal& cancel)>;

  // By default every check builds a RemoteUpdater from the configured settings.
  explicit UpdateTasks(UpdaterFactory factory = {}, ProcessLauncher launch = spawn_process);
  ~UpdateTasks();
  UpdateTasks(const UpdateTasks&) = delete;
  UpdateTasks& operator=(const UpdateTasks&) = delete;

  // Starts the schedule once; later calls do nothing.
  void start_schedule(shell::AppHandle& app);
  // Starts one manual check on a new thread and returns at once.
  void start_manual_check(shell::AppHandle& app);
  // Ends deferrals and transfers in progress and joins every thread. Idempotent.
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
  shell::StopSignal stop_;
  InstallGate gate_;
  std::mutex mutex_;
  std::unique_ptr<Updater> schedule_updater_;
  std::unique_ptr<UpdateSchedule> schedule_;
  std::vector<Task> tasks_;
};

// The application's update tasks (one per process).
UpdateTasks& application_update_tasks();

// For the tray's "Check for updates": starts a manual check in the background, returns at once.
void start_manual_update_check(shell::AppHandle& app);
// For the end of the setup step: starts the automatic schedule.
void start_update_schedule(shell::AppHandle& app);
// For the way out: stops and joins all update work.
void stop_update_tasks();

}  // namespace corvane::updates
