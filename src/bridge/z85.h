#pragma once
// Z85 (ZeroMQ RFC 32): every 4 bytes, read as a big-endian 32-bit number, become 5 printable
// characters, most significant first. Used for the per-launch invoke key.
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace corvane::bridge {

// Fails when the input length is not a multiple of 4.
Result<std::string> z85_encode(std::span<const std::uint8_t> bytes);

}  // namespace corvane::bridge
