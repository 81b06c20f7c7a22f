/*
 * Answers page requests from a table of Brotli-compressed entries built into the executable. The
 * request address is cut down to its path, decoded and expanded into a short list of candidate
 * keys. The first key that is present and decompresses supplies the body, and that key together
 * with the bytes decides the content type. No state is kept between calls.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "base/ascii.h"
#include "config/configuration.h"
#include "config/embedded_data.h"
#include "config/url.h"

namespace corvane::config {
namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kContentTypeHeader = "Content-Type";
constexpr std::string_view kAllowOriginHeader = "Access-Control-Allow-Origin";
constexpr std::string_view kHtmlType = "text/html";
constexpr std::string_view kPngType = "image/png";
constexpr std::string_view kFallbackType = "application/octet-stream";
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr int kStatusOk = 200;
constexpr int kStatusNotFound = 404;

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};
// Extensions are written in lower case and without the dot, because the lookup compares them with
// an already lower-cased extension.
constexpr ExtensionType kExtensionTypes[] = {
    {"html", kHtmlType},          {"htm", kHtmlType},        {"png", kPngType},
    {"css", "text/css"},          {"js", "text/javascript"}, {"mjs", "text/javascript"},
    {"json", "application/json"}, {"svg", "image/svg+xml"},  {"ico", "image/x-icon"},
    {"txt", "text/plain"},        {"woff2", "font/woff2"},
};

// Judges by the first 64 bytes only, after skipping a UTF-8 byte order mark and leading white
// space. Empty or blank input is not HTML.
bool looks_like_html(std::span<const std::uint8_t> bytes) {
  std::string head(bytes.begin(),
                   bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 64)));
  if (head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
  const std::size_t start = head.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return false;
  head = base::ascii_lower(head.substr(start));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

// The path part of a request address: whatever follows the scheme and authority.
std::string_view request_path(std::string_view address) {
  if (address.starts_with(kAssetOrigin)) {
    const std::string_view rest = address.substr(kAssetOrigin.size());
    if (rest.empty() || rest.front() == '/') return rest;
  }
  const std::size_t authority = address.find("://");
  if (authority == std::string_view::npos) return {};
  const std::size_t slash = address.find('/', authority + 3);
  return slash == std::string_view::npos ? std::string_view{} : address.substr(slash);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  // The smart pointer destroys the decoder on each of the return paths below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> chunk{};
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  while (true) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    // The decoder has moved next_out past the last byte it wrote, so only the filled part of the
    // chunk is appended. This happens before the result is examined because the final round can
    // carry output too.
    out.insert(out.end(), chunk.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the build wrote.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Continues the outer loop: the input position carries over, while the output pointers
        // start again at the front of the chunk.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: it is cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) {
  for (std::size_t i = 0; i < embedded::kAssetCount; ++i) {
    const embedded::AssetEntry& entry = embedded::kAssets[i];
    // A damaged entry gives nullopt just as an absent key does, so callers cannot tell the two
    // apart.
    if (entry.key == key) return brotli_decompress({entry.brotli, entry.brotli_size});
  }
  return std::nullopt;
}

std::string_view asset_content_type(std::string_view path, std::span<const std::uint8_t> bytes) {
  // Only the last path segment is searched for a dot, so "/v1.2/page" has no extension and is
  // judged by its bytes.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string extension = base::ascii_lower(name.substr(dot + 1));
    for (const auto& [ext, type] : kExtensionTypes) {
      if (ext == extension) return type;
    }
  }
  // Reached when the extension is missing or not in the table. The size test must come first,
  // since first() requires that many bytes to exist.
  if (bytes.size() >= kPngSignature.size() &&
      std::ranges::equal(bytes.first(kPngSignature.size()), kPngSignature)) {
    return kPngType;
  }
  if (looks_like_html(bytes)) return kHtmlType;
  return kFallbackType;
}

base::SchemeResponse serve_local_asset(std::string_view request_uri, std::string_view allow_origin) {
  // The query and fragment are cut off before decoding, so an escaped "%3F" in the path stays part
  // of the path.
  const std::string_view address = request_uri.substr(0, request_uri.find_first_of("?#"));

  std::string_view raw_path = request_path(address);
  // Drops a single trailing slash, so "/docs/" and "/docs" look up the same keys and "/" becomes
  // empty, which selects the index page.
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string path = percent_decode(raw_path);
  if (path.empty()) {
    path = kIndexPage;
  } else if (path.front() == '/') {
    // The candidates add their own leading slash, so the one from the request is removed here.
    path.erase(0, 1);
  }

  // Keys of a fixed table, never file names: "..", NUL or escapes cannot reach anything else.
  const std::string candidates[] = {
      "/" + path,
      "/" + path + ".html",
      "/" + path + "/index.html",
      "/" + std::string(kIndexPage),
  };
  base::SchemeResponse response;
  // Set before the lookup so that the not-found response carries it as well.
  response.headers.emplace_back(kAllowOriginHeader, allow_origin);
  // Order matters, as the first hit wins: "/docs" tries "/docs", "/docs.html", "/docs/index.html"
  // and finally "/index.html".
  for (const std::string& key : candidates) {
    std::optional<std::vector<std::uint8_t>> bytes = lookup_asset(key);
    if (!bytes) continue;
    response.status = kStatusOk;
    // The type follows the key that matched, not the requested path: "/about" served from
    // "/about.html" is text/html. It must be worked out before the bytes are moved into the body.
    response.content_type = asset_content_type(key, *bytes);
    response.headers.emplace_back(kContentTypeHeader, response.content_type);
    response.body = std::move(*bytes);
    return response;
  }
  // Only a broken build lacks the connecting page.
  response.status = kStatusNotFound;
  return response;
}

}  // namespace corvane::config
