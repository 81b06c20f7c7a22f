#pragma once
// The application's own page files: the asset table compiled into the executable, and how
// requests under the local-asset origin are answered from it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/page_requests.h"

namespace corvane::config {

// Decodes one whole Brotli stream; nullopt when it is damaged, cut short or followed by other bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// The decompressed bytes stored under `key` (keys begin with "/"), or nullopt when there is no
// such entry. Every call decompresses anew; nothing is cached.
std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key);

// The content type of a page file, from its path's extension and, failing that, its first bytes.
std::string_view asset_content_type(std::string_view path, std::span<const std::uint8_t> bytes);

// Answers a request for `request_uri` under the local-asset origin. Every path yields a page:
// unknown ones fall back to the connecting page. `allow_origin` is the origin of the address the
// requesting web view was opened at.
base::SchemeResponse serve_local_asset(std::string_view request_uri, std::string_view allow_origin);

}  // namespace corvane::config
