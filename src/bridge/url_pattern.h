#pragma once
// The address patterns of capabilities, in the restricted form this application needs:
//   scheme "://" [user [":" password] "@"] host [":" port] [path] ["?" query] ["#" fragment]
// Scheme, host and port match exactly (a port not written matches only an address without
// one, i.e. the scheme's default port). Path, query and fragment are literal text in which "*"
// matches any run of characters; an absent or empty query or fragment, and an absent, empty
// or "/" path, match anything. A user name or password not written matches anything.
// Other pattern syntax (named groups, regular expressions, wildcards in the scheme, host or
// port) is refused when compiling, so a pattern never means more than it reads.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/url.h"

namespace corvane::bridge {

class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view text);

  bool matches(const config::Url& url) const;
  // Parses `address` first; an address that does not parse matches nothing.
  bool matches(std::string_view address) const;

  const std::string& source() const { return source_; }

 private:
  UrlPattern() = default;

  std::string source_;
  std::string scheme_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_ = "*";
  std::string query_ = "*";
  std::string fragment_ = "*";
};

// Matches `text` against `pattern`, where "*" stands for any run of characters and every other
// character stands for itself.
bool wildcard_matches(std::string_view pattern, std::string_view text);

}  // namespace corvane::bridge
