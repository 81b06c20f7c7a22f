// Signature and key texts come from the manifest and the build: decoding and verifying them
// must never crash, whatever the bytes. The first byte picks how the rest is used.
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
    MinisignPublicKey key;
    key.key_id = sig->key_id;  // get past the key id to the cryptographic checks
    (void)verify_minisign(payload, *sig, key);
    (void)check_signed_version(sig->trusted_comment, "0.1.2", true);
  }
  if (const auto key = decode_public_key(text)) (void)key->key_id;
  (void)check_signed_version(rest, "0.1.2", false);
  return 0;
}
