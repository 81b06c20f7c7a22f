#pragma once
// The per-launch invoke key: the secret that a page's bridge scripts send with every call.
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::bridge {

inline constexpr std::size_t kInvokeKeyBytes = 16;
inline constexpr std::size_t kInvokeKeyLength = 20;  // Z85 of 16 bytes

// 16 bytes from the system's entropy source, Z85-encoded. Fails if the library cannot start.
Result<std::string> make_invoke_key();

// Compares in time that does not depend on where the texts differ.
bool invoke_keys_equal(std::string_view expected, std::string_view given);

}  // namespace corvane::bridge
