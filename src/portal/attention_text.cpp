#include "portal/attention_text.h"

#include "config/utf8.h"

namespace corvane::portal {

std::string tooltip_text(std::uint32_t shown) {
  if (shown == 0) return std::string(kAttentionTitle);
  if (shown == 1) return std::string(kTooltipSingular);
  return std::string(kTooltipPluralPrefix) + std::to_string(shown) + std::string(kTooltipPluralSuffix);
}

std::string clip_text(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t total = 0;
  std::size_t kept = 0;
  for (const char32_t c : config::decode_utf8(config::sanitize_utf8(text))) {
    ++total;
    if (config::is_control(c)) continue;
    if (kept < max) {
      config::append_utf8(out, c);
      ++kept;
    }
  }
  if (total > max) out.append(kEllipsis);
  return out;
}

}  // namespace corvane::portal
