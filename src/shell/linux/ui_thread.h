#pragma once
// The GLib loop's side of the one road to the UI thread (the thread that runs the default
// GLib main context): tasks are queued as idle sources. Every window, tray and badge
// operation goes through run_on_ui, so the core may call them from any thread.
#include <functional>
#include <memory>

#include "shell/ui_dispatcher.h"

namespace corvane::shell::linux_backend {

using shell::kLoopEndedError;

class UiThread final : public shell::UiDispatcher {
 public:
  // The calling thread becomes the UI thread.
  static std::shared_ptr<UiThread> create_for_current_thread();

 protected:
  void queue_on_loop(std::function<void()> task, bool defer) override;

 private:
  UiThread() = default;
};

}  // namespace corvane::shell::linux_backend
