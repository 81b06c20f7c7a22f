#pragma once
// Tables written by the build-time tools (see tools/).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::config::embedded {

struct AssetEntry {
  std::string_view key;        // begins with "/"
  const std::uint8_t* brotli;  // one Brotli stream
  std::size_t brotli_size;
};

extern const AssetEntry kAssets[];
extern const std::size_t kAssetCount;

// The default window icon: 32x32 RGBA, rows top to bottom.
inline constexpr std::uint32_t kDefaultIconSide = 32;
extern const std::uint8_t kDefaultIconRgba[4096];

}  // namespace corvane::config::embedded
