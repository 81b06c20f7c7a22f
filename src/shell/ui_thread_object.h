#pragma once
// A backend object that may only be touched on the UI thread, as the any-thread decorators
// hold it: every call reaches it there, and the last reference is dropped there too.
#include <memory>
#include <type_traits>
#include <utility>

#include "shell/ui_dispatcher.h"

namespace corvane::shell {

template <class T>
class UiThreadObject {
 public:
  UiThreadObject(std::shared_ptr<T> object, std::shared_ptr<UiDispatcher> ui)
      : object_(std::move(object)), ui_(std::move(ui)) {}
  ~UiThreadObject() { ui_->release_on_ui(std::move(object_)); }
  UiThreadObject(const UiThreadObject&) = delete;
  UiThreadObject& operator=(const UiThreadObject&) = delete;

  // Runs fn(object) on the UI thread and returns its result; fails with kLoopEndedError once
  // the loop has ended.
  template <class F>
  auto call(F fn) -> std::invoke_result_t<F&, T&> {
    return ui_->run_on_ui([&] { return fn(*object_); });
  }

 private:
  std::shared_ptr<T> object_;
  const std::shared_ptr<UiDispatcher> ui_;
};

}  // namespace corvane::shell
