#include "bridge/invoke_key.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "bridge/z85.h"

namespace corvane::bridge {

Result<std::string> make_invoke_key() {
  if (sodium_init() < 0) return fail("the entropy source could not be initialised");
  std::array<std::uint8_t, kInvokeKeyBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  auto key = z85_encode(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

bool invoke_keys_equal(std::string_view expected, std::string_view given) {
  // The length is public (always 20); only the content must not leak through timing.
  if (expected.size() != given.size()) return false;
  if (expected.empty()) return false;
  return sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace corvane::bridge
