/*
 * Puts the updater's background tasks behind the small interface that the app holds. The factory
 * checks the configured settings before it builds anything, so a failure leaves no tasks object
 * behind.
 */
#include "app/update_control.h"

#include "updates/update_flow.h"
#include "updates/updater_settings.h"

namespace corvane::app {
namespace {

class UpdaterControl final : public UpdateControl {
 public:
  UpdaterControl(base::AppHandle& app, system::SkippedReleaseFile skipped, updates::RolloutDrawFile draw)
      : app_(app) {
    // Both files are handed over during construction, so neither start_schedule nor check_now can
    // run before the tasks have them.
    tasks_.keep_skipped_release_in(std::move(skipped));
    tasks_.keep_rollout_draw_in(std::move(draw));
  }
  void start_schedule() override { tasks_.start_schedule(app_); }
  void check_now() override { tasks_.start_manual_check(app_); }
  void stop() override { tasks_.stop(); }

 private:
  // Held by reference: the application handle must outlive this object.
  base::AppHandle& app_;
  updates::UpdateTasks tasks_;
};

}  // namespace

Result<std::unique_ptr<UpdateControl>> make_update_control(base::AppHandle& app,
                                                           system::SkippedReleaseFile skipped,
                                                           updates::RolloutDrawFile draw) {
  // Invalid settings stop the start like any invalid configuration.
  if (auto valid = updates::validate_updater_settings(updates::configured_updater_settings()); !valid)
    return fail(valid.error());
  // The caller becomes the sole owner, through the base type.
  return std::unique_ptr<UpdateControl>(
      std::make_unique<UpdaterControl>(app, std::move(skipped), std::move(draw)));
}

}  // namespace corvane::app
