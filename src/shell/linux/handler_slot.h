#pragma once
// A handler that the core may install from any thread and the UI thread reads on each event.
#include <functional>
#include <mutex>
#include <utility>

namespace corvane::shell::linux_backend {

template <class Signature>
class HandlerSlot {
 public:
  void set(std::function<Signature> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // A copy, so the handler runs without the lock held.
  std::function<Signature> get() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<Signature> handler_;
};

}  // namespace corvane::shell::linux_backend
