#include "shell/ui_dispatcher.h"

namespace corvane::shell {

bool UiDispatcher::has_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void UiDispatcher::post(std::function<void()> fn) {
  if (is_current()) {
    if (!has_ended()) fn();
    return;
  }
  queue_unless_ended(std::move(fn));
}

void UiDispatcher::post_later(std::function<void()> fn) { queue_unless_ended(std::move(fn), true); }

void UiDispatcher::release_on_ui(std::shared_ptr<void> object) {
  if (!object || is_current() || has_ended()) return;
  // The task holds the reference; it goes when the task has run, or with the task if the loop
  // ends first.
  queue_unless_ended([held = std::move(object)] {}, true);
}

void UiDispatcher::queue_unless_ended(std::function<void()> fn, bool defer) {
  if (has_ended()) return;
  // Checked on the UI thread when the task runs, so it cannot race with mark_ended.
  queue(
      [self = shared_from_this(), fn = std::move(fn)] {
        if (!self->has_ended()) fn();
      },
      defer);
}

void UiDispatcher::mark_ended() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

}  // namespace corvane::shell
