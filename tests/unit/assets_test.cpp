/*
 * Checks the embedded asset table, the Brotli decoder and the responses built from the table.
 * AssetsTest unpacks the page and the icon before each of its tests through lookup_asset; the
 * tests compare those bytes with the raw table entries, the source file on disk and the bodies
 * from serve_local_asset. Lookup is strict, where an unknown key gives no value, while serving is
 * lenient and falls back to the page with status 200. A hand-made Brotli stream tests the decoder
 * without the table.
 */
#include "config/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "config/configuration.h"
#include "config/embedded_data.h"

namespace corvane::config {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::string_view kAllowOrigin = "corvane-app://localhost";

std::vector<std::uint8_t> read_source_file(const std::string& relative) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Returns the first exact, case-sensitive match. The marker for a missing header differs from an
// empty value, so a failed comparison shows which of the two happened.
std::string header(const base::SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

// Gives the compressed entry itself, where lookup_asset gives the decompressed bytes; the pointer
// is into the table and is null for an unknown key.
const embedded::AssetEntry* stored_entry(std::string_view key) {
  for (std::size_t i = 0; i < embedded::kAssetCount; ++i) {
    if (embedded::kAssets[i].key == key) return &embedded::kAssets[i];
  }
  return nullptr;
}

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto page = lookup_asset("/index.html");
    auto icon = lookup_asset("/icon.png");
    // A fatal failure in SetUp() stops the test body from running, so tests may use page_ and
    // icon_ without checking for a value.
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(icon.has_value());
    page_ = std::move(*page);
    icon_ = std::move(*icon);
  }
  std::vector<std::uint8_t> page_;
  std::vector<std::uint8_t> icon_;
};

TEST_F(AssetsTest, TableHoldsTheConnectingPageAndItsIcon) {
  EXPECT_EQ(embedded::kAssetCount, 2u);
  for (std::size_t i = 0; i < embedded::kAssetCount; ++i) {
    EXPECT_TRUE(embedded::kAssets[i].key.starts_with("/")) << embedded::kAssets[i].key;
  }
  EXPECT_TRUE(as_text(page_).starts_with("<!doctype html>"));
  // std::equal reads as many bytes of the icon as the signature has, so the size must be known
  // first.
  ASSERT_GE(icon_.size(), kPngSignature.size());
  EXPECT_TRUE(std::equal(kPngSignature.begin(), kPngSignature.end(), icon_.begin()));
  EXPECT_EQ(icon_, read_source_file("dist/icon.png"));
}

TEST_F(AssetsTest, PageCarriesTheConfiguredOrigin) {
  const std::string text = as_text(page_);
  EXPECT_NE(text.find("const SITE = \"" + std::string(kPortalOrigin) + "\";"), std::string::npos);
  EXPECT_EQ(text.find("@CORVANE_SITE@"), std::string::npos);
}

TEST_F(AssetsTest, IconIsStoredUncompressedInOneBlock) {
  const auto* entry = stored_entry("/icon.png");
  ASSERT_NE(entry, nullptr);
  // The 4 extra bytes are the framing of one uncompressed meta-block: 3 header bytes before the
  // data and 1 byte after it for the empty last meta-block. LargeOutputGrowsPastOneChunk builds
  // the same layout by hand.
  EXPECT_EQ(entry->brotli_size, icon_.size() + 4);
  // The page, as text, is really compressed.
  const auto* page = stored_entry("/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_LT(page->brotli_size, page_.size());
}

TEST_F(AssetsTest, LookupsAreEqualAndIndependent) {
  auto first = lookup_asset("/icon.png");
  auto second = lookup_asset("/icon.png");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // The buffers must differ: flipping a byte in the first result below may reach neither the
  // second nor a fresh lookup.
  EXPECT_NE(first->data(), second->data());
  (*first)[0] ^= 0xFF;
  EXPECT_EQ(*lookup_asset("/icon.png"), *second);
}

TEST(AssetLookup, UnknownKeysFindNothing) {
  for (std::string_view key : {"", "/", "index.html", "icon.png", "/INDEX.HTML", "/index.html/", "/index",
                               "/../icon.png", "/./icon.png", "//icon.png"}) {
    EXPECT_FALSE(lookup_asset(key).has_value()) << key;
  }
  // Length 10 takes in the NUL after the 9 characters of the name, so a lookup that stopped at the
  // NUL would find the icon and fail this check.
  EXPECT_FALSE(lookup_asset(std::string_view("/icon.png\0", 10)).has_value());
}

TEST(BrotliStream, DamagedStreamsAreRefused) {
  const auto* entry = stored_entry("/index.html");
  ASSERT_NE(entry, nullptr);
  const std::vector<std::uint8_t> whole(entry->brotli, entry->brotli + entry->brotli_size);
  ASSERT_TRUE(brotli_decompress(whole).has_value());

  // One byte short and one byte too many are both refused: the stream must end exactly where the
  // input ends. Empty input is an error too, not an empty result.
  const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 1);
  EXPECT_FALSE(brotli_decompress(cut).has_value());
  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing).has_value());
  EXPECT_FALSE(brotli_decompress({}).has_value());
  const std::vector<std::uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(brotli_decompress(garbage).has_value());
}

TEST(BrotliStream, LargeOutputGrowsPastOneChunk) {
  // Bits, lowest first: WBITS 24 ("1" + 7), ISLAST 0, MNIBBLES 4 ("00"), MLEN - 1 over 16 bits,
  // ISUNCOMPRESSED 1; then the bytes; then an empty last meta-block.
  const std::size_t length = 40000;
  // With length 40000 the field holds 39999 = 0x9C3F; shifted by 7 it is 0x4E1F80, and with the
  // low bits 0xF and bit 23 the header is 0xCE1F8F, stored low byte first as 8F 1F CE. The field
  // has 16 bits, so length may not exceed 65536.
  const std::uint32_t header =
      0x1u | (0x7u << 1) | (static_cast<std::uint32_t>(length - 1) << 7) | (1u << 23);
  std::vector<std::uint8_t> stream = {static_cast<std::uint8_t>(header),
                                      static_cast<std::uint8_t>(header >> 8),
                                      static_cast<std::uint8_t>(header >> 16)};
  stream.insert(stream.end(), length, 'a');
  // 0x03 sets the two lowest bits: ISLAST and then ISLASTEMPTY.
  stream.push_back(0x03);
  const auto out = brotli_decompress(stream);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::vector<std::uint8_t>(length, 'a'));
}

struct ServeCase {
  std::string_view uri;
  std::string_view expect;  // "page" or "icon"
};

class ServeLocalAsset : public AssetsTest, public ::testing::WithParamInterface<ServeCase> {};

TEST_P(ServeLocalAsset, AnswersFromTheTable) {
  const ServeCase& c = GetParam();
  const base::SchemeResponse response = serve_local_asset(c.uri, kAllowOrigin);
  EXPECT_EQ(response.status, 200);
  const bool icon = c.expect == "icon";
  EXPECT_EQ(response.body, icon ? icon_ : page_);
  const std::string_view type = icon ? "image/png" : "text/html";
  EXPECT_EQ(response.content_type, type);
  EXPECT_EQ(header(response, "Content-Type"), type);
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), kAllowOrigin);
  for (const auto& [name, value] : response.headers) {
    EXPECT_NE(name, "Content-Security-Policy");
  }
}

// Query and fragment do not affect the key, a trailing slash after icon.png is ignored, and an
// escaped dot as in icon%2Epng still finds the icon. The host makes no difference in these cases.
// A path without an entry, even one with a NUL or dot segments, gets the page instead of an error.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServeLocalAsset,
    ::testing::Values(ServeCase{"corvane-app://localhost", "page"},
                      ServeCase{"corvane-app://localhost/", "page"},
                      ServeCase{"corvane-app://localhost/index.html", "page"},
                      ServeCase{"corvane-app://localhost/index.html?x=1#top", "page"},
                      ServeCase{"corvane-app://localhost/?x=1", "page"},
                      ServeCase{"corvane-app://localhost#top", "page"},
                      ServeCase{"corvane-app://localhost/index", "page"},
                      ServeCase{"corvane-app://localhost/nothing/here", "page"},
                      ServeCase{"corvane-app://localhost/index%2Ehtml", "page"},
                      ServeCase{"corvane-app://localhost/icon.png", "icon"},
                      ServeCase{"corvane-app://localhost/icon.png?v=2", "icon"},
                      ServeCase{"corvane-app://localhost/icon.png/", "icon"},
                      ServeCase{"corvane-app://localhost/icon%2Epng", "icon"},
                      ServeCase{"corvane-app://localhost/icon.png?/../x#y", "icon"},
                      // Dot segments and escapes are part of a key, never a way out of the table.
                      ServeCase{"corvane-app://localhost/../icon.png", "page"},
                      ServeCase{"corvane-app://localhost/%2e%2e/x", "page"},
                      ServeCase{"corvane-app://localhost/%2e%2e%2ficon.png", "page"},
                      ServeCase{"corvane-app://localhost/icon.png%00", "page"},
                      ServeCase{"corvane-app://localhost//etc/passwd", "page"},
                      ServeCase{"corvane-app://localhost/%FF", "page"},
                      ServeCase{"corvane-app://localhost.evil/icon.png", "icon"},
                      ServeCase{"corvane-app://other:1/icon.png", "icon"}, ServeCase{"", "page"},
                      ServeCase{"garbage", "page"}));

TEST(ServeLocalAssetOrigin, NamesTheGivenOrigin) {
  const auto response = serve_local_asset("corvane-app://localhost/", "https://localhost:8443");
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "https://localhost:8443");
}

TEST(AssetContentType, ExtensionFirstThenContent) {
  const std::vector<std::uint8_t> png(kPngSignature.begin(), kPngSignature.end());
  const std::string html_text = " \n<!DOCTYPE HTML><p>";
  const std::vector<std::uint8_t> html(html_text.begin(), html_text.end());
  const std::vector<std::uint8_t> other = {'x', 'y'};
  EXPECT_EQ(asset_content_type("/a.html", other), "text/html");
  EXPECT_EQ(asset_content_type("/A.PNG", other), "image/png");
  EXPECT_EQ(asset_content_type("/a.css", other), "text/css");
  EXPECT_EQ(asset_content_type("/noext", png), "image/png");
  EXPECT_EQ(asset_content_type("/noext", html), "text/html");
  // The dot belongs to a folder, so it does not count as an extension; as the content is not
  // recognised either, the generic type remains.
  EXPECT_EQ(asset_content_type("/dir.png/noext", other), "application/octet-stream");
  EXPECT_EQ(asset_content_type("/a.unknown", {}), "application/octet-stream");
}

}  // namespace
}  // namespace corvane::config
