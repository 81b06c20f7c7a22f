/*
 * Checks length before content, so an oversized token is refused unread.
 */
#include "shell/activation_token.h"

#include <algorithm>

namespace corvane::shell {

bool is_acceptable_activation_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxActivationTokenBytes) return false;
  // Bytes from 0x80 up fail whether char is signed or not.
  return std::ranges::all_of(token, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace corvane::shell
