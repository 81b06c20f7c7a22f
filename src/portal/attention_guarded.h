#pragma once
// One value behind a lock of its own. The value can be reached only inside with_lock(fn), and
// with_lock refuses to run while the calling thread already holds any Guarded lock: two of
// them are never held at once, so they can never deadlock against each other.
//
// A holder that throws leaves the lock broken, like a poisoned mutex: every later with_lock
// reports that the lock could not be taken.
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane::portal {

namespace detail {
inline thread_local int guarded_locks_held = 0;

struct HeldMark {
  HeldMark() { ++guarded_locks_held; }
  ~HeldMark() { --guarded_locks_held; }
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;
};
}  // namespace detail

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(value) under the lock. Returns fn's result (or true for a void fn); nullopt
  // (false) when the lock could not be taken: broken, or another Guarded lock is held here.
  template <class Fn>
  auto with_lock(Fn&& fn) {
    using R = std::invoke_result_t<Fn&, T&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    if (detail::guarded_locks_held > 0) return Out{};
    std::lock_guard lock(mutex_);
    if (broken_) return Out{};
    detail::HeldMark held;
    try {
      if constexpr (std::is_void_v<R>) {
        fn(value_);
        return true;
      } else {
        return Out{fn(value_)};
      }
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace corvane::portal
