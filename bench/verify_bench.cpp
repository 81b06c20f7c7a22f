// Signature verification of a 100 MB release against the bare BLAKE2b-512 pass over the same
// bytes: verification should run at >= 0.9x the hash's throughput (the Ed25519 checks are
// constant; the digest is the whole cost).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "updates/minisign.h"

namespace {

// Compares two passes over the same random bytes: a plain hash and a full signature check. The
// release is signed in memory with a fresh key pair, in a fixed order: digest, signature of the
// digest, then a second signature over the first one and the trusted comment. Both benchmarks get
// the object from release(), so this work happens once, before either timed loop.
constexpr std::size_t kReleaseSize = 100u * 1024 * 1024;

std::string base64(const unsigned char* bytes, std::size_t size) {
  // The encoded length counts a terminating zero, which the resize below removes: 42 bytes need 57
  // here and leave 56 characters.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A release with a prehashed ("ED") minisign signature made in process.
struct SignedRelease {
  std::vector<std::uint8_t> data;
  std::string pubkey;
  std::string signature;

  SignedRelease() : data(kReleaseSize) {
    // Must come before the other sodium calls. It returns 1 if the library is already set up, so
    // only a negative value is a failure.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(data.data(), data.size());
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    // Goes into both the key line and the signature line, since minisign pairs a signature with
    // its key by this id.
    const std::array<unsigned char, 8> key_id{1, 2, 3, 4, 5, 6, 7, 8};

    // Layout: 2 bytes of algorithm, 8 of key id and 32 of public key, 42 in all.
    std::array<unsigned char, 42> key_line{'E', 'd'};
    std::copy(key_id.begin(), key_id.end(), key_line.begin() + 2);
    std::copy(pk.begin(), pk.end(), key_line.begin() + 10);
    const std::string pub_file =
        "untrusted comment: bench key\n" + base64(key_line.data(), key_line.size()) + "\n";
    // The whole key file, comment line included, is encoded again, so the key itself is in base64
    // twice. The signature file gets the same treatment.
    pubkey = base64(reinterpret_cast<const unsigned char*>(pub_file.data()), pub_file.size());

    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    // Layout: 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all. The signature
    // covers the 64-byte digest, not the release itself.
    std::array<unsigned char, 74> sig_line{'E', 'D'};
    std::copy(key_id.begin(), key_id.end(), sig_line.begin() + 2);
    crypto_sign_detached(sig_line.data() + 10, nullptr, digest.data(), digest.size(), sk.data());
    // Names the same version that BM_VerifyReleaseSignature passes in; change the two together.
    const std::string comment = "timestamp:1\tfile:bench.tar.gz\tversion:0.1.2";
    // Starts at offset 10 to take just the 64 signature bytes, then adds the comment without its
    // "trusted comment: " label.
    std::vector<unsigned char> global_input(sig_line.begin() + 10, sig_line.end());
    global_input.insert(global_input.end(), comment.begin(), comment.end());
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), sk.data());
    const std::string sig_file = "untrusted comment: bench\n" + base64(sig_line.data(), sig_line.size()) +
                                 "\ntrusted comment: " + comment + "\n" +
                                 base64(global.data(), global.size()) + "\n";
    signature = base64(reinterpret_cast<const unsigned char*>(sig_file.data()), sig_file.size());
  }
};

const SignedRelease& release() {
  static const SignedRelease r;
  return r;
}

void BM_RawBlake2b512(benchmark::State& state) {
  const auto& r = release();
  std::array<unsigned char, 64> digest{};
  for (auto _ : state) {
    // Same output size and no key, as when the release was signed, so this is the digest a
    // verifier has to recompute.
    crypto_generichash(digest.data(), digest.size(), r.data.data(), r.data.size(), nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(r.data.size()));
}

void BM_VerifyReleaseSignature(benchmark::State& state) {
  const auto& r = release();
  for (auto _ : state) {
    const auto ok = corvane::updates::verify_release_signature(r.data, r.signature, r.pubkey, "0.1.2", true);
    // A refused signature marks the run as failed, so its time cannot pass for a valid result.
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(ok);
  }
  // Counts the same bytes as the raw hash, so the two throughputs can be divided directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(r.data.size()));
}

BENCHMARK(BM_RawBlake2b512)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VerifyReleaseSignature)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
