// Signature and key texts come from the manifest and the build: decoding and verifying them
// must never crash, whatever the bytes. The first byte picks how the rest is used. Oracles:
// no fuzzed signature verifies under a key whose secret half only this process has; a signed
// version check passes exactly when the comment's first "version:" field names that version
// (leading "v"s aside, nothing more); a decoded comment is one line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

constexpr std::string_view kRelease = "0.1.2";

// The value of the first tab-separated field that starts with "version:", read here on its
// own so the check under test is not its own oracle.
std::optional<std::string_view> signed_version(std::string_view comment) {
  for (;;) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with("version:")) return field.substr(8);
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

bool names_release(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version == kRelease;
}

// Whether check_signed_version(comment, kRelease, required) must pass.
bool should_pass(std::string_view comment, bool required) {
  const auto version = signed_version(comment);
  return version ? names_release(*version) : !required;
}

void expect_check(std::string_view comment) {
  for (const bool required : {true, false})
    if (static_cast<bool>(corvane::updates::check_signed_version(comment, kRelease, required)) !=
        should_pass(comment, required))
      __builtin_trap();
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
    expect_check(sig->trusted_comment);
  }
  if (const auto key = decode_public_key(text)) (void)key->key_id;
  expect_check(rest);
  return 0;
}
