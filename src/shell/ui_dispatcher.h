#pragma once
// The one road to the UI thread (the thread that runs the shell's loop). A backend supplies
// only queue(); running inline on the UI thread, waiting for a result from another thread,
// and failing cleanly once the loop has ended live here, the same for every backend.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace corvane::shell {

inline constexpr const char* kLoopEndedError = "the run loop has ended";

class UiDispatcher : public std::enable_shared_from_this<UiDispatcher> {
 public:
  virtual ~UiDispatcher() = default;
  UiDispatcher(const UiDispatcher&) = delete;
  UiDispatcher& operator=(const UiDispatcher&) = delete;

  bool is_current() const { return std::this_thread::get_id() == ui_thread_id_; }
  bool has_ended() const;

  // Runs `fn` on the UI thread: inline when already there, otherwise queued on the loop
  // (never run on the caller's thread). Dropped once the loop has ended.
  void post(std::function<void()> fn);
  // Always queued, even from the UI thread: for work the caller must not wait for.
  void post_later(std::function<void()> fn);

  // Runs `fn` on the UI thread and returns its result; waits when called from another thread.
  // Fails at once with kLoopEndedError once the loop has ended, and wakes waiters when it ends.
  template <class F>
  auto run_on_ui(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (is_current()) return fn();
    auto call = std::make_shared<std::optional<R>>();
    {
      std::lock_guard lock(mutex_);
      if (ended_) return fail(kLoopEndedError);
    }
    // The task never runs `fn` after the loop has ended, so the waiter may leave then.
    queue_unless_ended([self = shared_from_this(), call, fn = std::move(fn)]() mutable {
      R result = fn();
      {
        std::lock_guard lock(self->mutex_);
        call->emplace(std::move(result));
      }
      self->changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return call->has_value() || ended_; });
    if (*call) return std::move(**call);
    return fail(kLoopEndedError);
  }

  // Drops `object` on the UI thread (at once when called there), for objects that may only be
  // touched there. Once the loop has ended nothing runs there any more, and it is dropped here.
  void release_on_ui(std::shared_ptr<void> object);

  // Called on the UI thread when the loop has returned for good.
  void mark_ended();

 protected:
  // The calling thread becomes the UI thread.
  UiDispatcher() : ui_thread_id_(std::this_thread::get_id()) {}

  // The backend's hook: runs `task` on the UI thread from its loop, later and never on the
  // calling thread, even when that is the UI thread. `defer`: after pending events (idle).
  virtual void queue(std::function<void()> task, bool defer) = 0;

 private:
  // Queues `fn`; it is skipped if the loop ends first.
  void queue_unless_ended(std::function<void()> fn, bool defer = false);

  const std::thread::id ui_thread_id_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

}  // namespace corvane::shell
