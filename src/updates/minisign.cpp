/*
 * Decodes minisign public keys and signatures from base64 text and checks data against them with
 * libsodium. verify_release_signature runs the whole path: it decodes both texts, verifies the
 * data signature and then the global signature, and last compares the version named in the trusted
 * comment with the release. That order matters, because the trusted comment proves nothing until
 * the global signature over it has held. The first failure ends the path.
 */
#include "updates/minisign.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <sodium.h>

#include "updates/semver.h"

namespace corvane::updates {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";

// The static runs sodium_init once, even when several threads call, and keeps the answer for the
// life of the process, a failure included. sodium_init returns 1 when already initialised, hence
// the test for at least 0.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// No characters are ignored, so a stray space or line feed fails the decoding; callers trim first.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Lines of a decoded key or signature file; a trailing line feed ends the last line, and a
// carriage return before a line feed is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, whose owner must outlive them. Empty lines are kept: a second
  // trailing line feed adds one, which then fails the callers' exact line counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto pos = text.find('\n');
    auto line = text.substr(0, pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return lines;
}

Result<std::string> decode_file_text(std::string_view text, std::string_view what) {
  // Only the outer base64 is removed here; the key and signature lines inside carry base64 of
  // their own.
  const auto bytes = base64_decode(trim(text));
  if (!bytes) return fail("the " + std::string(what) + " is not valid base64");
  return std::string(bytes->begin(), bytes->end());
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<MinisignPublicKey> decode_public_key(std::string_view text) {
  const auto file = decode_file_text(text, "updater public key");
  if (!file) return fail(file.error());
  const auto lines = split_lines(*file);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrustedPrefix))
    return fail("the updater public key is not a minisign public key");
  const auto key_line = base64_decode(trim(lines[1]));
  // 42 bytes are a 2-byte tag, the 8-byte key id and the 32-byte key. Testing the size first keeps
  // the index reads and the copies from offsets 2 and 10 in bounds.
  if (!key_line || key_line->size() != 42 || (*key_line)[0] != 'E' || (*key_line)[1] != 'd')
    return fail("the updater public key is not a minisign Ed25519 public key");
  MinisignPublicKey key;
  std::copy_n(key_line->begin() + 2, 8, key.key_id.begin());
  std::copy_n(key_line->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> decode_signature(std::string_view text) {
  const auto file = decode_file_text(text, "update signature");
  if (!file) return fail(file.error());
  const auto lines = split_lines(*file);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrustedPrefix) || !starts_with(lines[2], kTrustedPrefix))
    return fail("the update signature is not a minisign signature");

  const auto sig_line = base64_decode(trim(lines[1]));
  // 74 bytes are 2 of tag, 8 of key id and 64 of signature.
  if (!sig_line || sig_line->size() != 74) return fail("the update signature line is malformed");
  MinisignSignature sig;
  // The tags differ only in the case of the second letter, which decides whether verify_minisign
  // checks the data itself or its digest.
  const auto tag = std::string_view(reinterpret_cast<const char*>(sig_line->data()), 2);
  if (tag == "Ed")
    sig.algorithm = SignatureAlgorithm::Ed25519;
  else if (tag == "ED")
    sig.algorithm = SignatureAlgorithm::PrehashedEd25519;
  else
    return fail("the update signature uses an unknown algorithm");
  std::copy_n(sig_line->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(sig_line->begin() + 10, 64, sig.signature.begin());

  // Kept untrimmed, because the global signature covers these exact bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return fail("the update signature's global signature is malformed");
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Status verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& signature,
                       const MinisignPublicKey& key) {
  // A signature by another key is refused before any cryptography.
  if (signature.key_id != key.key_id)
    return fail("the update was signed with a different key than the updater's public key");
  if (!sodium_ready()) return fail("the signature library could not be initialised");

  int verified = -1;
  if (signature.algorithm == SignatureAlgorithm::PrehashedEd25519) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    // The digest length is part of what BLAKE2b hashes, so a different length here would give
    // another digest, not a shortened one.
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    // Fed in slices so any size of data streams through the same state.
    constexpr std::size_t kSlice = std::size_t{1} << 24;
    // For example, 40 MiB goes in as 16, 16 and 8 MiB; empty data skips the loop and gives the
    // digest of no bytes.
    for (std::size_t off = 0; off < data.size(); off += kSlice)
      crypto_generichash_update(&state, data.data() + off, std::min(kSlice, data.size() - off));
    crypto_generichash_final(&state, digest.data(), digest.size());
    verified =
        crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return fail("the update's signature does not match its data");

  // The global signature covers the 64 raw signature bytes followed by the comment. This ties the
  // comment to this one signature, so a comment moved over from another release's file fails.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return fail("the update signature's trusted comment does not match its global signature");
  return {};
}

Status check_signed_version(std::string_view trusted_comment, std::string_view release_version,
                            bool require_signed_version) {
  std::optional<std::string_view> signed_version;
  std::size_t start = 0;
  // The first tab-separated field with the prefix wins. In "timestamp:1\tversion:1.2.0" the tab is
  // at 11, so the next field starts at 12. After a trailing tab `start` equals the size, where
  // substr still gives an empty field.
  while (start <= trusted_comment.size()) {
    const auto tab = trusted_comment.find('\t', start);
    const auto field =
        trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (starts_with(field, kVersionField)) {
      signed_version = field.substr(kVersionField.size());
      break;
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (!signed_version) {
    if (require_signed_version) return fail(std::string(kUnsignedVersionError));
    return {};
  }
  const auto a = parse_semver(strip_leading_v(*signed_version));
  const auto b = parse_semver(strip_leading_v(release_version));
  // If either text does not parse as a version, the two must be equal as they stand, a leading "v"
  // included.
  const bool same = (a && b) ? !differs(*a, *b) : *signed_version == release_version;
  if (!same)
    return fail("the update was signed for version " + std::string(*signed_version) + ", not " +
                std::string(release_version));
  return {};
}

Status verify_release_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                                std::string_view pubkey_text, std::string_view release_version,
                                bool require_signed_version) {
  const auto key = decode_public_key(pubkey_text);
  if (!key) return fail(key.error());
  const auto signature = decode_signature(signature_text);
  if (!signature) return fail(signature.error());
  if (auto ok = verify_minisign(data, *signature, *key); !ok) return ok;
  return check_signed_version(signature->trusted_comment, release_version, require_signed_version);
}

}  // namespace corvane::updates
