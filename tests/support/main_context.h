// Driving GLib's default main context by hand, for backend tests that run without a UI loop.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace corvane::test {

// Iterates the default context on this thread until `done` holds; false if the time ran out.
template <class Pred>
bool iterate_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::test
