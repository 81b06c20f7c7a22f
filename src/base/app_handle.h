#pragma once
// What a core module may ask of the running application. The app implements it (App); the
// portal and the updater only receive it. The shell and its window are named, not included:
// a module that uses them includes the seam itself. Integration tests drive the same
// implementation over the fake shell.
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"

namespace corvane::shell {
class Shell;
class Window;
}  // namespace corvane::shell

namespace corvane::base {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual shell::Shell& shell() = 0;
  virtual Clock& clock() = 0;
  // The one way the window is brought forward (stale-page check first).
  virtual void show_main_window() = 0;
  virtual std::shared_ptr<shell::Window> find_main_window() = 0;
  // Asks the run loop to end with `status`.
  virtual void quit(int status) = 0;
  // Emits an application event with a JSON payload to pages and in-process listeners.
  virtual Status emit_event(const std::string& name, const std::string& json_payload) = 0;
  // Gives up the single-instance socket before the process is replaced by a relaunch. Other
  // launches wait from here until the hand-off is settled: finished, the socket taken back,
  // or this process gone.
  virtual void release_single_instance() = 0;
  // Takes the single-instance socket again after a relaunch that failed; false if it cannot.
  // Ends the hand-off either way.
  virtual bool retake_single_instance() { return false; }
  // The relaunched process runs and holds the socket: waiting launches go to it.
  virtual void finish_hand_off() {}
  // Where the single-instance socket lives (empty when unknown).
  virtual std::string single_instance_path() const { return {}; }
};

}  // namespace corvane::base
