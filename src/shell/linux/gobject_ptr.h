#pragma once
// RAII handles for GLib-owned resources, so no early return leaks a reference.
#include <glib-object.h>

#include <utility>

namespace corvane::shell::linux_backend {

// Owns one reference to a reference-counted GLib value, e.g. RefPtr<GBytes, g_bytes_ref,
// g_bytes_unref>; copies add a reference.
template <class T, auto Ref, auto Unref>
class RefPtr {
 public:
  RefPtr() = default;
  // Takes over a reference the caller already owns (a "transfer full" return value).
  static RefPtr adopt(T* value) { return RefPtr(value); }
  // Adds a reference of its own.
  static RefPtr retain(T* value) {
    if (value) Ref(value);
    return RefPtr(value);
  }

  RefPtr(const RefPtr& other) : value_(other.value_) {
    if (value_) Ref(value_);
  }
  RefPtr(RefPtr&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~RefPtr() {
    if (value_) Unref(value_);
  }

  T* get() const { return value_; }
  T* operator->() const { return value_; }
  T* release() { return std::exchange(value_, nullptr); }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  explicit RefPtr(T* value) : value_(value) {}
  T* value_ = nullptr;
};

// A GObject (or any type whose instances are GObjects).
template <class T>
using GObjectPtr = RefPtr<T, g_object_ref, g_object_unref>;
using GBytesPtr = RefPtr<GBytes, g_bytes_ref, g_bytes_unref>;
using GMainLoopPtr = RefPtr<GMainLoop, g_main_loop_ref, g_main_loop_unref>;
using GSourcePtr = RefPtr<GSource, g_source_ref, g_source_unref>;

// Sole owner of a GLib value that is freed, not reference-counted: Handle<char, g_free>.
template <class T, auto Release>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T* value) : value_(value) {}
  Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Handle& operator=(Handle other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  Handle(const Handle&) = delete;
  ~Handle() {
    if (value_) Release(value_);
  }

  T* get() const { return value_; }
  T* release() { return std::exchange(value_, nullptr); }
  // Receives the value from a GLib out-parameter: `f(..., handle.out())`.
  T** out() {
    *this = Handle();
    return &value_;
  }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  T* value_ = nullptr;
};

using GCharPtr = Handle<char, g_free>;

// A GError, either adopted or collected from a GLib out-parameter: `f(..., error.out())`.
class GErrorSlot : public Handle<GError, g_error_free> {
 public:
  using Handle::Handle;
  const char* message() const { return get() ? get()->message : ""; }
};

}  // namespace corvane::shell::linux_backend
