/*
 * Checks the Z85 encoder and the invoke keys written in its alphabet. The encoder turns every four
 * bytes into five characters and reports an error for other lengths, while the key tests cover
 * length, alphabet, uniqueness and comparison.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "bridge/invoke_key.h"
#include "bridge/z85.h"

namespace corvane::bridge {
namespace {

TEST(Z85, EncodesTheReferenceVector) {
  const std::array<std::uint8_t, 8> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  const auto text = z85_encode(bytes);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "HelloWorld");
}

TEST(Z85, EncodesTheExtremesOfEachGroup) {
  // A group of zeros still takes its full five characters and is not shortened.
  const std::array<std::uint8_t, 8> bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // 0xFFFFFFFF in base 85 is 82 23 54 12 0.
  EXPECT_EQ(z85_encode(bytes).value(), "00000%nSc0");
}

TEST(Z85, RefusesLengthsThatAreNotMultiplesOfFour) {
  const std::array<std::uint8_t, 5> bytes{};
  EXPECT_FALSE(z85_encode(bytes));
  // Zero is a multiple of four, so empty input succeeds with empty text.
  EXPECT_EQ(z85_encode(std::span<const std::uint8_t>{}).value(), "");
}

TEST(InvokeKey, IsTwentyCharactersOfTheZ85AlphabetAndFreshEachTime) {
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto key = make_invoke_key();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), kInvokeKeyLength);
    EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos) << *key;
    seen.insert(*key);
  }
  // The set drops duplicates, so 50 entries mean that no two keys were alike.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(InvokeKey, ComparisonIsExact) {
  const std::string key = "HelloWorldHelloWorld";
  EXPECT_TRUE(invoke_keys_equal(key, key));
  // Differs only in the case of the last character, so a comparison that stops early or ignores
  // case would fail here.
  EXPECT_FALSE(invoke_keys_equal(key, "HelloWorldHelloWorlD"));
  EXPECT_FALSE(invoke_keys_equal(key, "HelloWorldHelloWorl"));
  EXPECT_FALSE(invoke_keys_equal(key, key + "x"));
  EXPECT_FALSE(invoke_keys_equal(key, ""));
  // An empty key never matches, not even an empty one.
  EXPECT_FALSE(invoke_keys_equal("", ""));
}

}  // namespace
}  // namespace corvane::bridge
