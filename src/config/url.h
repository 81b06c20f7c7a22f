#pragma once
// RFC 3986 address parsing (liburiparser underneath) with the normalisations the rest of the
// application relies on: scheme and host in lower case, an explicit default port dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::config {

struct Url {
  std::string scheme;                   // lower case, without ":"
  std::optional<std::string> userinfo;  // as written
  std::optional<std::string> host;    // lower case; IPv6 literals keep their brackets; nullopt: no authority
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default (443 https, 80 http)
  std::string path;                   // as written (percent escapes kept), "" when empty
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The address written back out from the parts above.
  std::string to_string() const;
  // scheme "://" host [":" port], or "null" when there is no host.
  std::string origin() const;
};

// Parses an absolute address; nullopt when it is not one.
std::optional<Url> parse_url(std::string_view text);

// Percent-decodes; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: "+" is a space, then percent-decoding (invalid UTF-8 -> U+FFFD).
std::string form_decode(std::string_view text);

// Splits a query at "&" (empty pieces skipped), each piece at its first "=", both sides form-decoded.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

}  // namespace corvane::config
