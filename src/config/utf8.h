#pragma once
// UTF-8 text: making untrusted bytes valid, and walking valid text character by character.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::config {

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Decodes text that is known to be valid UTF-8 (for example sanitize_utf8's result).
std::u32string decode_utf8(std::string_view valid);

// Number of bytes of `c` in UTF-8.
std::size_t utf8_length(char32_t c);

void append_utf8(std::string& out, char32_t c);

// C0 and C1 control characters and DEL.
bool is_control(char32_t c);

}  // namespace corvane::config
