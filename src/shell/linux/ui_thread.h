#pragma once
// The one way work reaches the UI thread (the thread that runs the default GLib main context).
// Every window, tray and badge operation goes through run_on_ui, so the core may call them
// from any thread.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "shell/result.h"

namespace corvane::shell::linux_backend {

inline constexpr const char* kLoopEndedError = "the run loop has ended";

class UiThread : public std::enable_shared_from_this<UiThread> {
 public:
  // The calling thread becomes the UI thread.
  static std::shared_ptr<UiThread> create_for_current_thread();

  bool is_current() const { return std::this_thread::get_id() == ui_thread_id_; }
  bool has_ended() const;

  // Runs `fn` on the UI thread: inline when already there, otherwise queued on the default
  // main context (never run on the caller's thread). Dropped once the loop has ended.
  void post(std::function<void()> fn);
  // Always queued, even from the UI thread: for work the caller must not wait for.
  void post_later(std::function<void()> fn);

  // Runs `fn` on the UI thread and returns its result; waits when called from another thread.
  // Fails at once with kLoopEndedError once the loop has ended, and wakes waiters when it ends.
  template <class F>
  auto run_on_ui(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (is_current()) return fn();
    auto call = std::make_shared<PendingCall<R>>();
    {
      std::lock_guard lock(mutex_);
      if (ended_) return fail(kLoopEndedError);
    }
    // The task never runs `fn` after the loop has ended, so the waiter may leave then.
    queue([self = shared_from_this(), call, fn = std::move(fn)]() mutable {
      R result = fn();
      {
        std::lock_guard lock(self->mutex_);
        call->result.emplace(std::move(result));
      }
      self->changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return call->result.has_value() || ended_; });
    if (call->result) return std::move(*call->result);
    return fail(kLoopEndedError);
  }

  // Called on the UI thread when the main loop has returned for good.
  void mark_ended();

 private:
  template <class R>
  struct PendingCall {
    std::optional<R> result;
  };

  UiThread() : ui_thread_id_(std::this_thread::get_id()) {}
  // Queues `fn` on the default main context; it is skipped if the loop ends first.
  void queue(std::function<void()> fn, bool defer = false);

  const std::thread::id ui_thread_id_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

}  // namespace corvane::shell::linux_backend
