/*
 * Builds the request URL from an endpoint template: the version is percent-encoded once, then each
 * row of a replacement table is applied to the whole URL in turn.
 */
#include "updates/endpoint_variables.h"

#include <array>
#include <utility>

namespace corvane::updates {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skips the inserted text, so a value containing the searched text cannot make the loop
    // endless.
    pos += to.size();
  }
}

}  // namespace

std::string encode_version_for_url(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(version.size());
  for (const char ch : version) {
    // As a signed char, a byte from 0x80 up would be negative and fail both the comparison and the
    // table index.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte >= 0x7F || ch == '+') {
      // "+" is 0x2B, so "1.2.0+5" becomes "1.2.0%2B5".
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string substitute_endpoint_variables(std::string_view endpoint, std::string_view current_version,
                                          const UpdateTarget& target) {
  const std::string version = encode_version_for_url(current_version);
  const std::array<std::pair<std::string_view, std::string_view>, 8> replacements{{
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", target.os},
      {"%7B%7Barch%7D%7D", target.arch},
      {"%7B%7Bbundle_type%7D%7D", target.bundle_type},
      {"{{current_version}}", version},
      {"{{target}}", target.os},
      {"{{arch}}", target.arch},
      {"{{bundle_type}}", target.bundle_type},
  }};
  std::string url(endpoint);
  for (const auto& [from, to] : replacements) replace_all(url, from, to);
  return url;
}

}  // namespace corvane::updates
