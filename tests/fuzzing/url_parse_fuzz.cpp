// Address parsing and decoding over arbitrary bytes: a parsed address written back out must parse
// to the same parts, and every decoder must hand back valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/url.h"
#include "config/utf8.h"

namespace {

using corvane::config::Url;

void check(bool condition) {
  if (!condition) std::abort();
}

// Independent of the sanitiser: decodes each sequence and checks the code point it names.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut short by the end of the
    // text is invalid and not read past.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82 and ends as
      // 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by sequence length; the first two entries only fill the places of lengths 0 and 1.
    // C0 AF decodes to 0x2F, which is below 0x80, so this overlong form is rejected, as are
    // surrogates and anything above 0x10FFFF.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool same_parts(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host && a.port == b.port &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto url = corvane::config::parse_url(text)) {
    const std::string written = url->to_string();
    const auto again = corvane::config::parse_url(written);
    check(again.has_value());
    check(same_parts(*url, *again));
    // Writing is stable after one pass, so the written form can be compared as text.
    check(again->to_string() == written);
    check(!url->scheme.empty());
    for (const char c : url->scheme) check(!(c >= 'A' && c <= 'Z'));
    // An https address must come back without a port when it names 443, so both spellings of it
    // have equal parts.
    if (url->port) check(url->scheme != "https" || *url->port != 443);
    (void)url->origin();
  }

  check(is_valid_utf8(corvane::config::percent_decode(text)));
  check(is_valid_utf8(corvane::config::form_decode(text)));
  const std::string clean = corvane::config::sanitize_utf8(text);
  check(is_valid_utf8(clean));
  // Sanitising twice must change nothing more, and the next check wants text that was already
  // valid left byte for byte as it was.
  check(corvane::config::sanitize_utf8(clean) == clean);
  if (is_valid_utf8(text)) check(clean == text);
  for (const auto& [name, value] : corvane::config::parse_form_query(text)) {
    check(is_valid_utf8(name) && is_valid_utf8(value));
  }
  return 0;
}
