#pragma once
// The launcher badge on Linux: docks and panels that follow the Unity launcher API
// show the count from the com.canonical.Unity.LauncherEntry "Update" signal.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace corvane::shell::linux_backend {

// The desktop entry the signal is about, as docks match it.
std::string launcher_app_uri();
// The object path the signal is sent from (one fixed path per application).
std::string launcher_object_path();

// Broadcasts the count (shown) or nullopt (hidden) on the session bus.
// Call on the UI thread.
Status emit_launcher_badge(std::optional<std::uint32_t> count);

}  // namespace corvane::shell::linux_backend
