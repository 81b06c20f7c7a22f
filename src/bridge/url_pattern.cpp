/*
 * Compiles an address pattern into separate URL parts and tests addresses against them. compile
 * splits and checks the text once, lower-casing the scheme and host; matches then compares scheme,
 * host and port exactly, the user name and password only if the pattern gave them, and the path,
 * query and fragment through wildcard_matches. An address given as text is parsed first, so both
 * overloads apply the same rules.
 */
#include "bridge/url_pattern.h"

#include <charconv>
#include <cstddef>

#include "base/ascii.h"

namespace corvane::bridge {
namespace {

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Characters that carry meaning in the full pattern syntax but not in this restricted form.
bool has_unsupported_syntax(std::string_view part) {
  // "*" is absent from this set because it is the one wildcard that the path, query and fragment
  // support.
  return part.find_first_of(":(){}+\\") != std::string_view::npos;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return std::nullopt;
}

}  // namespace

// Only "*" is special here; "?" matches itself, and "*" also runs across "/". After a mismatch the
// latest "*" takes one more character and matching resumes behind it: for "/a*c" and "/abcc" it
// first takes "b", then "bc", and the last "c" completes the match.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t s = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_s = 0;
  while (s < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_s = s;
    } else if (p < pattern.size() && pattern[p] == text[s]) {
      ++p;
      ++s;
    } else if (star_p) {
      p = *star_p;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  UrlPattern out;
  out.source_ = std::string(text);

  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return fail("address pattern needs a scheme and a host: " + out.source_);
  const auto scheme = text.substr(0, scheme_end);
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (!is_scheme_char(scheme[i], i == 0))
      return fail("unsupported scheme in address pattern: " + out.source_);
  out.scheme_ = base::ascii_lower(scheme);

  std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The last "@" ends the user information, so an earlier one belongs to the user name or
  // password. Without a colon password_ stays unset, and matches then accepts any password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    out.username_ = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password_ = std::string(userinfo.substr(colon + 1));
    if (userinfo.find('*') != std::string_view::npos)
      return fail("wildcards in the user name or password are not supported: " + out.source_);
  }

  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return fail("unterminated IPv6 host in address pattern: " + out.source_);
    // The brackets stay part of the host, and the colons inside them are not mistaken for the
    // start of a port.
    host = authority.substr(0, close + 1);
    authority = authority.substr(close + 1);
    if (!authority.empty() && authority.front() != ':')
      return fail("unexpected text after the host in address pattern: " + out.source_);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    authority = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (host.empty()) return fail("address pattern needs a host: " + out.source_);
  if (host.find_first_of("*?()[]{}+\\") != std::string_view::npos && host.front() != '[')
    return fail("wildcards in the host are not supported: " + out.source_);
  out.host_ = base::ascii_lower(host);

  if (!authority.empty()) {  // ":" port
    const auto digits = authority.substr(1);
    if (!digits.empty()) {
      unsigned value = 0;
      const auto* first = digits.data();
      const auto* last = digits.data() + digits.size();
      const auto [ptr, ec] = std::from_chars(first, last, value);
      if (ec != std::errc{} || ptr != last || value > 65535)
        return fail("the port of an address pattern must be a number: " + out.source_);
      if (default_port(out.scheme_) != value) out.port_ = static_cast<std::uint16_t>(value);
    }
  }

  std::string_view path = rest;
  std::string_view query;
  std::string_view fragment;
  // The fragment is cut off before the query because it may itself contain "?": "/a#b?c" has the
  // fragment "b?c" and no query.
  if (const auto hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    path = path.substr(0, hash);
  }
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  for (const auto part : {path, query, fragment})
    if (has_unsupported_syntax(part)) return fail("unsupported syntax in address pattern: " + out.source_);
  // A bare "/" is treated like no path at all: both leave path_ at its initial value.
  if (!path.empty() && path != "/") out.path_ = std::string(path);
  if (!query.empty()) out.query_ = std::string(query);
  if (!fragment.empty()) out.fragment_ = std::string(fragment);
  return out;
}

bool UrlPattern::matches(const config::Url& url) const {
  // scheme_ and host_ were lower-cased by compile and this comparison is exact, so the address's
  // parts must be in lower case to match.
  if (url.scheme != scheme_) return false;
  if (!url.host || *url.host != host_) return false;
  if (url.port != port_) return false;
  if (username_ || password_) {
    // Missing user information counts as an empty name and password, so a pattern that names a
    // user refuses an address without one. The split is at the first colon, as in compile.
    const std::string userinfo = url.userinfo.value_or("");
    const auto colon = userinfo.find(':');
    const std::string user = userinfo.substr(0, colon);
    const std::string pass = colon == std::string::npos ? std::string{} : userinfo.substr(colon + 1);
    if (username_ && user != *username_) return false;
    if (password_ && pass != *password_) return false;
  }
  // An address with an authority always has at least the path "/".
  const std::string_view path = url.path.empty() ? std::string_view("/") : std::string_view(url.path);
  return wildcard_matches(path_, path) && wildcard_matches(query_, url.query.value_or("")) &&
         wildcard_matches(fragment_, url.fragment.value_or(""));
}

bool UrlPattern::matches(std::string_view address) const {
  const auto url = config::parse_url(address);
  // An address that does not parse matches no pattern.
  return url && matches(*url);
}

}  // namespace corvane::bridge
