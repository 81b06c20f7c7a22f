// Signature and key texts come from the manifest and the build: decoding and verifying them
// must never crash, whatever the bytes. The first byte picks how the rest is used. Oracles:
// no fuzzed signature verifies under a key whose secret half only this process has; a signed
// version check passes only for a comment that names that version; a decoded comment is one
// line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "updates/minisign.h"

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A key made in this process: nobody can have signed anything with it.
corvane::updates::MinisignPublicKey fresh_key() {
  static const corvane::updates::MinisignPublicKey key = [] {
    corvane::updates::MinisignPublicKey made;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    if (sodium_init() < 0 || crypto_sign_keypair(made.key.data(), secret.data()) != 0) __builtin_trap();
    return made;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::updates;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Mode 0: the text as given; otherwise the rest is a decoded file whose base64 is tried,
  // which reaches the line parser directly.
  const std::string text = (data[0] % 2 == 0) ? std::string(rest) : base64(rest);

  const std::vector<std::uint8_t> payload{'c', 'o', 'r', 'v', 'a', 'n', 'e'};
  if (const auto sig = decode_signature(text)) {
    if (sig->trusted_comment.find('\n') != std::string::npos) __builtin_trap();
    MinisignPublicKey key = fresh_key();
    key.key_id = sig->key_id;  // get past the key id to the cryptographic checks
    if (verify_minisign(payload, *sig, key)) __builtin_trap();
    if (check_signed_version(sig->trusted_comment, "0.1.2", true) &&
        sig->trusted_comment.find("0.1.2") == std::string::npos)
      __builtin_trap();
  }
  if (const auto key = decode_public_key(text)) (void)key->key_id;
  if (check_signed_version(rest, "0.1.2", true) && rest.find("0.1.2") == std::string_view::npos)
    __builtin_trap();
  (void)check_signed_version(rest, "0.1.2", false);
  return 0;
}
