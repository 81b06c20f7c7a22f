#include "updates/update_flow.h"

#include <atomic>
#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/configuration.h"
#include "config/notification_texts.h"
#include "shell/shell.h"
#include "updates/semver.h"

namespace corvane::updates {
namespace {

void notify(base::AppHandle& app, std::string_view body) {
  app.shell().post_notification(std::string(config::texts::kNotificationTitle), std::string(body));
}

// Adds the version a rolled-back relaunch left in the skip file, once per gate. A text that is
// not a version is no skip. The gate's mutex is held.
void read_skip_file_locked(InstallGate& gate) {
  if (gate.skip_file_read || !gate.skip_file) return;
  gate.skip_file_read = true;
  const auto recorded = gate.skip_file->load();
  if (recorded && parse_semver(*recorded)) gate.skipped.insert(*recorded);
}

// After `installed` proved healthy: a recorded skip that is not newer has been passed by and is
// forgotten. The gate's mutex is held.
void forget_passed_skip_locked(InstallGate& gate, const std::string& installed) {
  if (!gate.skip_file) return;
  const auto recorded = gate.skip_file->load();
  if (!recorded) return;
  const auto recorded_version = parse_semver(*recorded);
  const auto installed_version = parse_semver(installed);
  if (recorded_version && installed_version && compare_precedence(*installed_version, *recorded_version) < 0)
    return;
  (void)gate.skip_file->forget();
}

// This install's draw, made or read once per gate. The gate's mutex is held.
double rollout_draw_locked(InstallGate& gate) {
  if (!gate.draw) {
    gate.draw = gate.draw_file
                    ? gate.draw_file->draw()
                    : static_cast<double>(random_draw_units()) / static_cast<double>(kRolloutDrawScale);
  }
  return *gate.draw;
}

}  // namespace

namespace {

// The rest of a check that has a release to install, on the thread that owns the gate.
void install_and_relaunch(base::AppHandle& app, bool manual, Updater& updater, const CheckOptions& options,
                          InstallGate& gate, const Release& release) {
  const auto is_manual = [&] {
    std::lock_guard lock(gate.mutex);
    return manual || gate.joined > 0;
  };
  // Progress is not shown.
  auto pending = updater.download_and_install(release, ChunkCallback{}, FinishedCallback{});
  if (!pending) {
    // The user sees nothing; this line is the one trace of a failed installation.
    std::cerr << kInstallFailedPrefix << release.version << kInstallFailedMiddle << pending.error()
              << std::endl;
    return;
  }

  (void)app.emit_event(std::string(kUpdatedEvent), nlohmann::json(release.version).dump());

  if (release.executable.empty()) {
    (*pending)->finish();
    return;
  }
  const bool relaunch_manual = is_manual();
  // The new process must become the one instance, not a second launch that hands its
  // arguments to this exiting one.
  app.release_single_instance();
  std::vector<std::string> args;
  if (!relaunch_manual) args.emplace_back(config::kHiddenSwitch);
  const base::StopSignal& stop = *options.stop;
  std::string problem;
  // Whether the new version itself is at fault: not when another instance took its launch.
  bool new_version_at_fault = true;
  StartReportPipe report;
  const auto pid = !report.ok()     ? Result<int>(fail("no pipe for its start report"))
                   : options.launch ? options.launch(release.executable, args, report.write_end())
                                    : Result<int>(fail("no launcher"));
  report.close_write_end();
  if (pid) {
    const RelaunchHealth health =
        options.healthy ? options.healthy(*pid, report.read_end(), stop) : RelaunchHealth::Healthy;
    if (health == RelaunchHealth::Healthy) {
      (*pending)->finish();
      app.finish_hand_off();
      {
        std::lock_guard lock(gate.mutex);
        gate.bundle_replaced = true;
        forget_passed_skip_locked(gate, release.version);
      }
      app.quit(0);
      return;
    }
    if (options.end) options.end(*pid);
    if (health == RelaunchHealth::HandedOver) {
      // This instance did not hold the single-instance socket, and the one that does took the
      // launch. Tried again at the next check.
      new_version_at_fault = false;
      problem = "version " + release.version + " handed its start to another running instance";
    } else {
      problem = "version " + release.version + " did not start properly";
    }
  } else {
    problem = "version " + release.version + " could not be started: " + pid.error();
  }

  // Back to the version that runs now, which keeps running; a faulty release is skipped.
  const auto rolled_back = (*pending)->roll_back();
  (void)app.retake_single_instance();
  if (new_version_at_fault) {
    std::lock_guard lock(gate.mutex);
    gate.skipped.insert(release.version);
    // Also after a restart, until a newer release is installed. If the file cannot be written,
    // the skip lasts for this process only.
    if (gate.skip_file) (void)gate.skip_file->save(release.version);
  }
  std::cerr << kInstallFailedPrefix << release.version << kRolledBackMiddle << problem
            << (rolled_back ? std::string("; the previous version was put back")
                            : "; the previous version could not be put back: " + rolled_back.error())
            << std::endl;
  if (relaunch_manual) notify(app, config::texts::kUpdateCheckFailed);
}

// Ends the ownership of the gate that check_for_updates took, unless a manual check has
// claimed the release it was deferring: the ownership went with it.
class GateOwnership {
 public:
  explicit GateOwnership(InstallGate& gate) : gate_(gate) {}
  GateOwnership(const GateOwnership&) = delete;
  GateOwnership& operator=(const GateOwnership&) = delete;
  ~GateOwnership() {
    std::lock_guard lock(gate_.mutex);
    release_locked();
  }
  void defer(std::shared_ptr<DeferredRelease> slot) { slot_ = std::move(slot); }
  bool claimed_locked() const { return slot_ && slot_->claimed; }
  // Ends the ownership; the gate's mutex is held.
  void release_locked() {
    if (!owned_ || claimed_locked()) return;
    owned_ = false;
    gate_.checking = false;
    gate_.joined = 0;
    gate_.deferred.reset();
  }

 private:
  InstallGate& gate_;
  std::shared_ptr<DeferredRelease> slot_;
  bool owned_ = true;
};

}  // namespace

void check_for_updates(base::AppHandle& app, bool manual, Updater& updater, const CheckOptions& options) {
  const base::StopSignal& stop = *options.stop;
  InstallGate& gate = *options.gate;

  std::optional<Release> taken;
  bool sweep = false;
  {
    std::lock_guard lock(gate.mutex);
    if (gate.bundle_replaced) return;
    if (gate.checking) {
      if (!manual) return;
      if (!gate.deferred) {
        ++gate.joined;
        // Said at once, since a check that downloads can take a while, and under the lock so
        // that it comes before the outcome the running check reports.
        notify(app, config::texts::kUpdateCheckRunning);
        return;
      }
      // The automatic check waiting for the window to hide hands its release over, and
      // with it the gate.
      gate.deferred->claimed = true;
      taken = gate.deferred->release;
      gate.deferred.reset();
    } else {
      gate.checking = true;
      gate.joined = 0;
      sweep = std::exchange(gate.sweep_due, false);
    }
  }
  GateOwnership ownership(gate);
  if (sweep) updater.sweep_leftovers();
  if (taken) {
    if (!stop.stop_requested()) install_and_relaunch(app, true, updater, options, gate, *taken);
    return;
  }
  const auto is_manual = [&] {
    std::lock_guard lock(gate.mutex);
    return manual || gate.joined > 0;
  };
  // Once for this check if manual and once for each manual request that joined it.
  const auto report = [&](std::string_view body) {
    int times = 0;
    {
      // Counted and ended in one step: a request arriving later starts a check of its own.
      std::lock_guard lock(gate.mutex);
      times = (manual ? 1 : 0) + gate.joined;
      ownership.release_locked();
    }
    for (int i = 0; i < times; ++i) notify(app, body);
  };

  const auto found = updater.check();
  if (!found) {
    report(config::texts::kUpdateCheckFailed);
    return;
  }
  if (*found && (*found)->package_managed) {
    // The system's software updates bring it: an automatic check says nothing, a manual one
    // names the way.
    report(config::texts::update_from_package_manager((*found)->version));
    return;
  }
  bool skipped = false;
  if (*found) {
    std::lock_guard lock(gate.mutex);
    read_skip_file_locked(gate);
    skipped = gate.skipped.contains((*found)->version);
  }
  if (!*found || skipped) {
    report(config::texts::latest_version());
    return;
  }
  const Release& release = **found;

  // A phased release this install's draw does not cover yet is no update to an automatic
  // check; a manual check, or one a manual request has joined, always takes the newest.
  if (release.rollout && !manual) {
    std::lock_guard lock(gate.mutex);
    if (gate.joined == 0 &&
        !rollout_offers(*release.rollout, options.wall_now(), rollout_draw_locked(gate))) {
      // The one trace of a release held back; the draw itself is written nowhere.
      std::cerr << kInstallFailedPrefix << release.version
                << (release.rollout->halted ? kRolloutHaltedMiddle : kRolloutNotYetMiddle) << std::endl;
      // Decided and ended in one step: a manual request arriving later checks on its own.
      ownership.release_locked();
      return;
    }
  }

  if (!is_manual()) {
    {
      std::lock_guard lock(gate.mutex);
      gate.deferred = std::make_shared<DeferredRelease>(DeferredRelease{release, false});
      ownership.defer(gate.deferred);
    }
    // Automatic checks wait while the main window is visible; a failed query counts as
    // visible. A manual check may take the release over meanwhile.
    while (true) {
      {
        std::lock_guard lock(gate.mutex);
        if (ownership.claimed_locked()) return;
        if (gate.joined > 0) break;
      }
      const auto window = app.find_main_window();
      if (!window) break;
      const auto state = window->snapshot();
      if (state && !state->visible) break;
      if (!app.clock().sleep_for(kDeferralWait, stop)) break;
    }
    std::lock_guard lock(gate.mutex);
    if (ownership.claimed_locked()) return;
    gate.deferred.reset();
  }
  if (stop.stop_requested()) return;
  install_and_relaunch(app, manual, updater, options, gate, release);
}

UpdateSchedule::UpdateSchedule(base::AppHandle& app, Updater& updater, base::StopSignal& stop,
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
  thread_.join();
}

void UpdateSchedule::run() {
  if (!app_.clock().sleep_for(kFirstCheckDelay, stop_)) return;
  {
    std::lock_guard lock(options_.gate->mutex);
    options_.gate->sweep_due = true;
  }
  while (!stop_.stop_requested()) {
    check_for_updates(app_, false, updater_, options_);
    if (!app_.clock().sleep_for(kCheckInterval, stop_)) return;
  }
}

UpdateTasks::UpdateTasks(UpdaterFactory factory, ProcessLauncher launch)
    : factory_(std::move(factory)), launch_(std::move(launch)) {
  if (!factory_) {
    factory_ = [](const base::StopSignal& cancel) -> std::unique_ptr<Updater> {
      return std::make_unique<RemoteUpdater>(configured_updater_settings(),
                                             UpdaterEnvironment::for_this_build(), &cancel);
    };
  }
}

UpdateTasks::~UpdateTasks() { stop(); }

CheckOptions UpdateTasks::options() {
  CheckOptions o(gate_, stop_);
  o.launch = launch_;
  return o;
}

void UpdateTasks::keep_skipped_release_in(system::SkippedReleaseFile file) {
  std::lock_guard lock(gate_.mutex);
  skip_file_.emplace(std::move(file));
  gate_.skip_file = &*skip_file_;
  gate_.skip_file_read = false;
}

void UpdateTasks::keep_rollout_draw_in(RolloutDrawFile file) {
  std::lock_guard lock(gate_.mutex);
  draw_file_.emplace(std::move(file));
  gate_.draw_file = &*draw_file_;
  gate_.draw.reset();
}

void UpdateTasks::start_schedule(base::AppHandle& app) {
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

void UpdateTasks::start_manual_check(base::AppHandle& app) {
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
  if (schedule) schedule->join();
  for (auto& task : tasks)
    if (task.thread.joinable()) task.thread.join();
}

}  // namespace corvane::updates
