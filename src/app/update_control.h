#pragma once
// What the rest of the app asks of the updater: the background schedule, a check on demand
// from the tray, and stopping both at exit.
#include <memory>

#include "base/app_handle.h"
#include "base/result.h"
#include "system/skipped_release_file.h"
#include "updates/rollout_draw_file.h"

namespace corvane::app {

class UpdateControl {
 public:
  virtual ~UpdateControl() = default;
  // Starts the automatic schedule (first check 30 s after this call).
  virtual void start_schedule() = 0;
  // A check asked for by the user; returns at once.
  virtual void check_now() = 0;
  // Stops the schedule and waits for running checks to end.
  virtual void stop() = 0;
};

// The real updater, configured from the build's settings. Fails when those are invalid.
// A release whose relaunch was rolled back is recorded in `skipped` and not installed again;
// `draw` keeps this install's place in phased releases.
Result<std::unique_ptr<UpdateControl>> make_update_control(base::AppHandle& app,
                                                           system::SkippedReleaseFile skipped,
                                                           updates::RolloutDrawFile draw);

}  // namespace corvane::app
