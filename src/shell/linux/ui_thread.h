#pragma once
// The GLib loop's side of the one road to the UI thread (the thread that runs the default
// GLib main context): its one hook queues tasks as idle sources. Everything else (waiting,
// the ended loop) is shell::UiDispatcher's.
#include <functional>
#include <memory>

#include "shell/ui_dispatcher.h"

namespace corvane::shell::linux_backend {

class UiThread final : public shell::UiDispatcher {
 public:
  // The calling thread becomes the UI thread.
  static std::shared_ptr<UiThread> create_for_current_thread();

 protected:
  void queue(std::function<void()> task, bool defer) override;

 private:
  UiThread() = default;
};

}  // namespace corvane::shell::linux_backend
