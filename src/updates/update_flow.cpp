#include "updates/update_flow.h"

#include <atomic>
#include <iostream>

#include <nlohmann/json.hpp>

#include "config/configuration.h"
#include "config/notification_texts.h"

namespace corvane::updates {
namespace {

InstallGate& process_install_gate() {
  static InstallGate gate;
  return gate;
}

void notify(shell::AppHandle& app, std::string_view body) {
  app.shell().post_notification(std::string(config::texts::kNotificationTitle), std::string(body));
}

// Automatic checks wait while the main window is visible; a failed query counts as visible.
// False when the wait was cut short by the stop signal.
bool wait_until_main_window_hidden(shell::AppHandle& app, const shell::StopSignal& stop) {
  while (true) {
    const auto window = app.find_main_window();
    if (!window) return true;
    const auto visible = window->is_visible();
    if (visible && !*visible) return true;
    if (!app.clock().sleep_for(kDeferralWait, stop)) return false;
  }
}

}  // namespace

void check_for_updates(shell::AppHandle& app, bool manual, Updater& updater, const CheckOptions& options) {
  static const shell::StopSignal never_stopped;
  const shell::StopSignal& stop = options.stop ? *options.stop : never_stopped;
  InstallGate& gate = options.gate ? *options.gate : process_install_gate();

  const auto found = updater.check();
  if (!found) {
    if (manual) notify(app, config::texts::kUpdateCheckFailed);
    return;
  }
  if (!*found) {
    if (manual) notify(app, config::texts::latest_version());
    return;
  }
  const Release& release = **found;

  if (!manual && !wait_until_main_window_hidden(app, stop)) return;
  if (stop.stop_requested()) return;

  {
    std::unique_lock lock(gate.mutex, std::try_to_lock);
    if (!lock || gate.bundle_replaced) return;
    // Progress is not shown.
    if (auto installed = updater.download_and_install(release, ChunkCallback{}, FinishedCallback{}); !installed) {
      // The user sees nothing; this line is the one trace of a failed installation.
      std::cerr << kInstallFailedPrefix << release.version << kInstallFailedMiddle << installed.error() << std::endl;
      return;
    }
    gate.bundle_replaced = true;
  }

  (void)app.emit_event(std::string(kUpdatedEvent), nlohmann::json(release.version).dump());

  if (release.executable.empty()) return;
  // The new process must become the one instance, not a second launch that hands its
  // arguments to this exiting one.
  app.release_single_instance();
  std::vector<std::string> args;
  if (!manual) args.emplace_back(config::kHiddenSwitch);
  if (!options.launch || !options.launch(release.executable, args)) return;
  app.quit(0);
}

UpdateSchedule::UpdateSchedule(shell::AppHandle& app, Updater& updater, shell::StopSignal& stop,
                               CheckOptions options)
    : app_(app), updater_(updater), stop_(stop), options_(std::move(options)) {
  options_.stop = &stop_;
}

UpdateSchedule::~UpdateSchedule() { join(); }

void UpdateSchedule::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void UpdateSchedule::join() {
  if (!thread_.joinable()) return;
  stop_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void UpdateSchedule::run() {
  if (!app_.clock().sleep_for(kFirstCheckDelay, stop_)) return;
  while (!stop_.stop_requested()) {
    check_for_updates(app_, false, updater_, options_);
    if (!app_.clock().sleep_for(kCheckInterval, stop_)) return;
  }
}

UpdateTasks::UpdateTasks(UpdaterFactory factory, ProcessLauncher launch)
    : factory_(std::move(factory)), launch_(std::move(launch)) {
  if (!factory_) {
    factory_ = [](const shell::StopSignal& cancel) -> std::unique_ptr<Updater> {
      return std::make_unique<RemoteUpdater>(configured_updater_settings(),
                                             UpdaterEnvironment::for_this_build(), &cancel);
    };
  }
}

UpdateTasks::~UpdateTasks() { stop(); }

CheckOptions UpdateTasks::options() {
  CheckOptions o;
  o.launch = launch_;
  o.stop = &stop_;
  o.gate = &gate_;
  return o;
}

void UpdateTasks::start_schedule(shell::AppHandle& app) {
  std::lock_guard lock(mutex_);
  if (schedule_ || stop_.stop_requested()) return;
  schedule_updater_ = factory_(stop_);
  schedule_ = std::make_unique<UpdateSchedule>(app, *schedule_updater_, stop_, options());
  schedule_->start();
}

void UpdateTasks::reap_finished_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void UpdateTasks::start_manual_check(shell::AppHandle& app) {
  std::lock_guard lock(mutex_);
  if (stop_.stop_requested()) return;
  reap_finished_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto updater = std::shared_ptr<Updater>(factory_(stop_));
  tasks_.push_back(Task{std::thread([&app, updater, done, opts = options()] {
                          check_for_updates(app, true, *updater, opts);
                          done->store(true);
                        }),
                        done});
}

void UpdateTasks::stop() {
  std::vector<Task> tasks;
  std::unique_ptr<UpdateSchedule> schedule;
  std::unique_ptr<Updater> schedule_updater;
  {
    std::lock_guard lock(mutex_);
    stop_.request_stop();
    tasks.swap(tasks_);
    schedule.swap(schedule_);
    schedule_updater.swap(schedule_updater_);
  }
  if (schedule && schedule->runs_on_this_thread()) {
    // Stopped from inside its own check (a quit that ends the process synchronously): the
    // thread still unwinds through these objects, so they are left to the process exit.
    schedule->join();
    (void)schedule.release();
    (void)schedule_updater.release();
  } else if (schedule) {
    schedule->join();
  }
  for (auto& task : tasks) {
    // A check that asked the application to quit may end up here on its own thread.
    if (task.thread.get_id() == std::this_thread::get_id())
      task.thread.detach();
    else if (task.thread.joinable())
      task.thread.join();
  }
}

UpdateTasks& application_update_tasks() {
  static UpdateTasks tasks;
  return tasks;
}

void start_manual_update_check(shell::AppHandle& app) { application_update_tasks().start_manual_check(app); }

void start_update_schedule(shell::AppHandle& app) { application_update_tasks().start_schedule(app); }

void stop_update_tasks() { application_update_tasks().stop(); }

}  // namespace corvane::updates
