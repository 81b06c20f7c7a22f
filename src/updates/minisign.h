#pragma once
// Verification of minisign signatures (Ed25519, plain or over the BLAKE2b-512 digest),
// the form in which releases are signed.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::updates {

inline constexpr std::string_view kUnsignedVersionError =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { Ed25519, PrehashedEd25519 };  // tags "Ed" and "ED"

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::PrehashedEd25519;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// `text` is base64 of the two-line public-key file.
Result<MinisignPublicKey> decode_public_key(std::string_view text);

// `text` is base64 of the four-line signature file.
Result<MinisignSignature> decode_signature(std::string_view text);

// Key id first, then the data signature, then the global signature over the trusted comment.
Status verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& signature,
                       const MinisignPublicKey& key);

// A "version:" field of the trusted comment must name the release; without one the
// signature passes unless a signed version is required.
Status check_signed_version(std::string_view trusted_comment, std::string_view release_version,
                            bool require_signed_version);

// Everything a downloaded release goes through before a byte of it is unpacked.
Status verify_release_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                                std::string_view pubkey_text, std::string_view release_version,
                                bool require_signed_version);

}  // namespace corvane::updates
