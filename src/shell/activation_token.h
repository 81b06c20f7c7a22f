#pragma once
// The proof a launcher or a notification server hands over that the user asked for a window:
// an xdg-activation token or a startup-notification id. It reaches us from other processes,
// so only a plain form is passed on to the window system.
#include <cstddef>
#include <string_view>

namespace corvane::shell {

inline constexpr std::size_t kMaxActivationTokenBytes = 256;

// 1 to 256 bytes of printable ASCII. Anything else is ignored by its readers, never repaired.
bool is_acceptable_activation_token(std::string_view token);

}  // namespace corvane::shell
