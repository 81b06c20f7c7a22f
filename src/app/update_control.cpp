/*
 * Joins the updater's scheduled and on-demand checks with a watch on the installed bundle behind
 * one control object. The factory validates the configured settings first, so a control is made
 * only when they pass. Starting the schedule may also create the watch; stopping ends the watch
 * before the tasks.
 */
#include "app/update_control.h"

#include "config/configuration.h"
#include "updates/bundle_location.h"
#include "updates/bundle_marker.h"
#include "updates/installed_version_watch.h"
#include "updates/update_flow.h"
#include "updates/updater_settings.h"

namespace corvane::app {
namespace {

class UpdaterControl final : public UpdateControl {
 public:
  UpdaterControl(base::AppHandle& app, system::SkippedReleaseFile skipped, updates::RolloutDrawFile draw)
      : app_(app) {
    tasks_.keep_skipped_release_in(std::move(skipped));
    tasks_.keep_rollout_draw_in(std::move(draw));
  }
  void start_schedule() override {
    tasks_.start_schedule(app_);
    start_installed_version_watch();
  }
  void check_now() override { tasks_.start_manual_check(app_); }
  void stop() override {
    if (watch_) watch_->stop();
    tasks_.stop();
  }

 private:
  // A copy the system's package manager installed follows the files it puts in place.
  void start_installed_version_watch() {
    // A watch is kept once made, even after stop(), so repeated starts never replace it.
    if (watch_) return;
    const auto executable = updates::current_executable_path();
    if (!executable) return;
    const auto bundle = updates::recognised_bundle(*executable, config::kIdentifier);
    if (!bundle) return;
    const auto marker = updates::read_bundle_marker(*bundle);
    // As with the earlier returns, this is no error: the schedule already runs, just without a
    // watch.
    if (!marker || !updates::is_package_managed(*marker)) return;
    updates::InstalledVersionWatchOptions options;
    options.bundle = *bundle;
    // Built into this binary, so it still names the running version after the files on disk are
    // replaced.
    options.running_version = std::string(config::kVersion);
    options.app_id = std::string(config::kIdentifier);
    watch_ = std::make_unique<updates::InstalledVersionWatch>(app_, std::move(options));
    watch_->start();
  }

  // Held by reference: the application must outlive this object.
  base::AppHandle& app_;
  updates::UpdateTasks tasks_;
  // Null unless a package-managed bundle was found. Declared after tasks_, so it is destroyed
  // first, matching stop().
  std::unique_ptr<updates::InstalledVersionWatch> watch_;
};

}  // namespace

Result<std::unique_ptr<UpdateControl>> make_update_control(base::AppHandle& app,
                                                           system::SkippedReleaseFile skipped,
                                                           updates::RolloutDrawFile draw) {
  // Invalid settings stop the start like any invalid configuration.
  if (auto valid = updates::validate_updater_settings(updates::configured_updater_settings()); !valid)
    return fail(valid.error());
  return std::unique_ptr<UpdateControl>(
      std::make_unique<UpdaterControl>(app, std::move(skipped), std::move(draw)));
}

}  // namespace corvane::app
