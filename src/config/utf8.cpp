/*
 * Repairs, decodes and encodes UTF-8 text. Order matters between the first two steps: decode_utf8
 * takes lengths from the lead bytes without validating anything, so text of unknown origin has to
 * pass through sanitize_utf8 first. The remaining functions work on single code points.
 */
#include "config/utf8.h"

namespace corvane::config {

std::string sanitize_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a starting size: a replacement takes three bytes, so repaired text can be longer than its
  // input.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Only the second byte's range depends on the lead byte; later bytes may be anything from 0x80
    // to 0xBF. E0 80 80 therefore fails at its second byte.
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_min = 0xA0;  // overlong
      if (lead == 0xED) second_max = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_min = 0x90;  // overlong
      if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    }
    if (length == 0) {  // stray continuation byte or a byte that never starts a sequence
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Consume the longest valid prefix; an incomplete one becomes a single U+FFFD.
    std::size_t consumed = 1;
    while (consumed < length && i + consumed < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + consumed]);
      const unsigned char min = consumed == 1 ? second_min : 0x80;
      const unsigned char max = consumed == 1 ? second_max : 0xBF;
      // The offending byte is not consumed, so it is examined again as a possible lead. E2 82 41
      // becomes one U+FFFD followed by "A".
      if (next < min || next > max) break;
      ++consumed;
    }
    if (consumed == length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i += consumed;
  }
  return out;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Continuation bytes are not expected as leads here; valid text never presents one at this
    // position.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1   ? lead
                 : length == 2 ? (lead & 0x1F)
                 : length == 3 ? (lead & 0x0F)
                               : (lead & 0x07);
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. The bound on i
    // + k keeps reads inside the text.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Expects a valid code point, since surrogates and values above U+10FFFF are not rejected. The
// branch limits match those in utf8_length.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // For example, U+20AC splits into 0x2, 0x02 and 0x2C, written as E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace corvane::config
