#include "portal/attention_text.h"

#include "config/url.h"

namespace corvane::portal {
namespace {

// Length of the UTF-8 sequence starting with `lead` (the text is valid UTF-8 here).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

char32_t decode(std::string_view seq) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string tooltip_text(std::uint32_t shown) {
  if (shown == 0) return std::string(kAttentionTitle);
  if (shown == 1) return std::string(kTooltipSingular);
  return std::string(kTooltipPluralPrefix) + std::to_string(shown) + std::string(kTooltipPluralSuffix);
}

std::string clip_text(std::string_view text, std::size_t max) {
  const std::string valid = config::sanitize_utf8(text);
  std::string out;
  std::size_t total = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(valid[i])), valid.size() - i);
    const std::string_view seq(valid.data() + i, n);
    i += n;
    ++total;
    if (is_control(decode(seq))) continue;
    if (kept < max) {
      out.append(seq);
      ++kept;
    }
  }
  if (total > max) out.append(kEllipsis);
  return out;
}

}  // namespace corvane::portal
