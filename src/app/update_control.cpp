#include "app/update_control.h"

namespace corvane::app {
namespace {

// Until the updater is wired, updates do nothing.
class NoUpdates final : public UpdateControl {
 public:
  void start_schedule() override {}
  void check_now() override {}
  void stop() override {}
};

}  // namespace

Result<std::unique_ptr<UpdateControl>> make_update_control(shell::AppHandle&) {
  return std::unique_ptr<UpdateControl>(std::make_unique<NoUpdates>());
}

}  // namespace corvane::app
