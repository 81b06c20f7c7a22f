#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "update_test_support.h"

namespace corvane::updates {
namespace {

using test::TempDir;

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = test::make_minisign_key(dir_.path(), "release");
    other_ = test::make_minisign_key(dir_.path(), "other");
    ASSERT_FALSE(key_.pubkey.empty()) << "minisign is needed to make test signatures";
    data_file_ = dir_ / "app.tar.gz";
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 31 % 251);
    test::write_bytes(data_file_, bytes);
    data_ = test::read_bytes(data_file_);
  }

  std::string sign(const std::string& comment, bool legacy = false, const test::MinisignKey* key = nullptr) {
    auto sig = test::minisign_sign(key ? *key : key_, data_file_, comment, legacy);
    EXPECT_FALSE(sig.empty());
    return sig;
  }

  Status verify(const std::string& sig, std::string_view version = "0.1.2", bool require = false) {
    return verify_release_signature(data_, sig, key_.pubkey, version, require);
  }

  TempDir dir_;
  test::MinisignKey key_;
  test::MinisignKey other_;
  std::filesystem::path data_file_;
  std::vector<std::uint8_t> data_;
};

TEST_F(Minisign, BothAlgorithmsVerify) {
  for (const bool legacy : {false, true}) {
    const auto sig = sign("timestamp:1\tfile:app.tar.gz\tversion:0.1.2", legacy);
    const auto decoded = decode_signature(sig);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->algorithm,
              legacy ? SignatureAlgorithm::Ed25519 : SignatureAlgorithm::PrehashedEd25519);
    EXPECT_EQ(decoded->trusted_comment, "timestamp:1\tfile:app.tar.gz\tversion:0.1.2");
    EXPECT_TRUE(verify(sig)) << (legacy ? "Ed" : "ED");
    EXPECT_TRUE(verify(sig, "v0.1.2")) << "a leading v on the release version";
  }
}

TEST_F(Minisign, AnyChangedByteFails) {
  for (const bool legacy : {false, true}) {
    const auto sig_text = sign("version:0.1.2", legacy);
    const auto key = decode_public_key(key_.pubkey);
    ASSERT_TRUE(key);
    const auto good = decode_signature(sig_text);
    ASSERT_TRUE(good);
    ASSERT_TRUE(verify_minisign(data_, *good, *key));

    auto data = data_;
    data[data.size() / 2] ^= 0x01;
    EXPECT_FALSE(verify_minisign(data, *good, *key)) << "data";
    data = data_;
    data.push_back(0);
    EXPECT_FALSE(verify_minisign(data, *good, *key)) << "data with a byte more";

    auto sig = *good;
    sig.signature[10] ^= 0x01;
    EXPECT_FALSE(verify_minisign(data_, sig, *key)) << "signature";
    sig = *good;
    sig.global_signature[3] ^= 0x80;
    EXPECT_FALSE(verify_minisign(data_, sig, *key)) << "global signature";
    sig = *good;
    sig.trusted_comment = "version:0.1.3";
    EXPECT_FALSE(verify_minisign(data_, sig, *key)) << "trusted comment";
    sig = *good;
    sig.algorithm = legacy ? SignatureAlgorithm::PrehashedEd25519 : SignatureAlgorithm::Ed25519;
    EXPECT_FALSE(verify_minisign(data_, sig, *key)) << "algorithm";
  }
}

TEST_F(Minisign, ChangedTrustedCommentInTheSignatureTextFails) {
  const auto sig_text = sign("timestamp:1\tversion:0.1.2");
  const auto bytes = test::read_bytes(data_file_.string() + ".minisig");
  std::string file(bytes.begin(), bytes.end());
  const auto pos = file.find("timestamp:1");
  ASSERT_NE(pos, std::string::npos);
  file[pos + 10] = '2';
  EXPECT_FALSE(verify(test::base64({file.begin(), file.end()})));
  EXPECT_TRUE(verify(sig_text));
}

TEST_F(Minisign, AnotherKeyFailsOnTheKeyId) {
  const auto sig = sign("version:0.1.2", false, &other_);
  const auto r = verify(sig);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("different key"), std::string::npos) << r.error();
}

TEST_F(Minisign, SignedVersionMustMatchTheRelease) {
  EXPECT_FALSE(verify(sign("timestamp:1\tversion:0.1.3"), "0.1.2"));
  EXPECT_FALSE(verify(sign("version:0.1.2+build.1"), "0.1.2"));
  EXPECT_TRUE(verify(sign("version:v0.1.2-rc.1+b"), "0.1.2-rc.1+b"));
}

TEST_F(Minisign, UnsignedVersionPassesUnlessRequired) {
  const auto sig = sign("timestamp:1\tfile:app.tar.gz");
  EXPECT_TRUE(verify(sig, "0.1.2", false));
  const auto r = verify(sig, "0.1.2", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnsignedVersionError);
}

TEST(SignedVersion, FieldRules) {
  const struct {
    const char* comment;
    const char* release;
    bool require;
    bool ok;
  } cases[] = {
      {"version:0.1.2", "0.1.2", true, true},
      {"a:1\tversion:0.1.2\tb:2", "0.1.2", true, true},
      {"version:vv0.1.2", "v0.1.2", false, true},
      {"version:0.1.3", "0.1.2", false, false},
      {"version:0.1.2", "0.1.2+x", false, false},
      {"xversion:0.1.3", "0.1.2", false, true},     // not a field that begins "version:"
      {"xversion:0.1.2", "0.1.2", true, false},     // so no signed version at all
      {"version: 0.1.2", "0.1.2", false, false},    // not a version: compared as bytes
      {"version:nightly", "nightly", false, true},  // neither parses: bytes equal
      {"version:nightly", "nightly-2", false, false},
      {"version:0.1.2\tversion:9.9.9", "0.1.2", false, true},  // the first field counts
      {"", "0.1.2", false, true},
      {"", "0.1.2", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_signed_version(c.comment, c.release, c.require).has_value(), c.ok)
        << c.comment << " / " << c.release;
}

TEST(MinisignFormat, MalformedKeysAndSignaturesAreRefused) {
  const std::string key_line = "RWTWWvUAYepTEl8/H7tTNjYhTumC/++DpROBHIQnRNOSw4SHJ5LhHqrj";
  auto b64 = [](const std::string& s) { return test::base64({s.begin(), s.end()}); };
  EXPECT_TRUE(decode_public_key(b64("untrusted comment: k\n" + key_line + "\n")));
  EXPECT_TRUE(decode_public_key(b64("untrusted comment: k\r\n" + key_line + "\r\n")));
  for (const std::string& bad :
       {std::string("not base64!"), std::string(""), b64(key_line), b64("comment: k\n" + key_line + "\n"),
        b64("untrusted comment: k\n" + key_line + "x\n"),
        b64("untrusted comment: k\n" + key_line.substr(0, 52) + "\n"),
        b64("untrusted comment: k\nRUTWWvUAYepTEl8/H7tTNjYhTumC/++DpROBHIQnRNOSw4SHJ5LhHqrj\n"),
        b64("untrusted comment: k\n" + key_line + "\nextra\n")})
    EXPECT_FALSE(decode_public_key(bad)) << bad;

  const std::string sig_line =
      "RUTWWvUAYepTEpzwIsIJq1U0+6BGahmIoL33gJiiSmW6l2pedKo5cSKvxK+CfGYooGiFpZ0rfrDbBNxtU8vZWYefsL74bYXBNA0=";
  const std::string global =
      "C2dih1dJHPR/fqV1xVauPyYGNfns8/AmWxt9QRpV+YUGg7gfK+ou6XVfxB0FAAfdH5x9c0DQdgiTKRQuDix8Cg==";
  EXPECT_TRUE(
      decode_signature(b64("untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + global + "\n")));
  for (const std::string& bad :
       {b64("untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n"),
        b64("untrusted comment: s\n" + sig_line + "\ntrusted: t\n" + global + "\n"),
        b64("untrusted comment: s\n" + sig_line.substr(4) + "\ntrusted comment: t\n" + global + "\n"),
        b64("untrusted comment: s\n" + std::string("RX") + sig_line.substr(2) + "\ntrusted comment: t\n" +
            global + "\n"),
        b64("untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + global.substr(4) + "\n"),
        std::string("%%%")})
    EXPECT_FALSE(decode_signature(bad)) << bad;
}

TEST(MinisignFormat, TheBuildsReleaseKeyIsAMinisignKey) {
  EXPECT_EQ(config::kUpdaterPubkey.size(), 152u);
  EXPECT_TRUE(decode_public_key(config::kUpdaterPubkey));
}

}  // namespace
}  // namespace corvane::updates
