#include "config/url.h"

#include <uriparser/Uri.h>

#include <cstddef>
#include <string>

#include "base/ascii.h"
#include "config/utf8.h"

namespace corvane::config {
namespace {

// Lower-cases a registered name but leaves the hex digits of percent escapes as written.
std::string lower_host_keeping_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.append(text.substr(i, 3));
      i += 2;
      continue;
    }
    out.push_back(base::ascii_lower(text[i]));
  }
  return out;
}

std::string_view range_view(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

// Web engines serialise addresses by the WHATWG rules, which leave a few characters unescaped in
// the path, query and fragment that RFC 3986 does not allow there (a "|" or "{" in a query, a
// second "#" in a fragment). The parser checks a copy in which those are escaped; the parts
// themselves are still cut from the text as written. The scheme and authority are never touched.
std::string escape_engine_leniencies(std::string_view text) {
  static constexpr std::string_view kTolerated = "[]\\^{|}`";
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::size_t tail = colon + 1;
  if (text.substr(tail).starts_with("//")) tail = text.find_first_of("/?#", tail + 2);
  if (tail == std::string_view::npos) return std::string(text);

  std::string copy(text.substr(0, tail));
  bool in_fragment = false;
  for (const char c : text.substr(tail)) {
    const bool extra_hash = c == '#' && in_fragment;
    if (c == '#') in_fragment = true;
    if (extra_hash || kTolerated.find(c) != std::string_view::npos) {
      copy.push_back('%');
      copy.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      copy.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
    } else {
      copy.push_back(c);
    }
  }
  return copy;
}

// Frees the parser's segment list however the parse ends.
class ParsedUri {
 public:
  ParsedUri() = default;
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (parsed_) uriFreeUriMembersA(&uri_);
  }

  bool parse(std::string_view text) {
    const char* error_pos = nullptr;
    parsed_ = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &error_pos) == URI_SUCCESS;
    return parsed_;
  }
  const UriUriA& get() const { return uri_; }

 private:
  UriUriA uri_{};
  bool parsed_ = false;
};

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // The parser needs a non-null pointer even for an empty text.
  if (text.empty()) return std::nullopt;
  const std::string checked = escape_engine_leniencies(text);
  ParsedUri parsed;
  if (!parsed.parse(checked)) return std::nullopt;
  const UriUriA& uri = parsed.get();
  if (uri.scheme.first == nullptr) return std::nullopt;  // a relative reference

  Url url;
  url.scheme = base::ascii_lower(range_view(uri.scheme));
  // The scheme and authority of `checked` equal those of `text`; only later bytes may differ.

  // Path, query and fragment are cut from the text itself so that they stay exactly as written
  // (RFC 3986, appendix B; valid for any text the parser accepted).
  std::string_view rest = text.substr(range_view(uri.scheme).size() + 1);
  if (rest.starts_with("//")) {
    const std::size_t authority_end = rest.find_first_of("/?#", 2);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    if (uri.userInfo.first != nullptr) url.userinfo = std::string(range_view(uri.userInfo));

    const std::string_view host_text = range_view(uri.hostText);
    if (uri.hostData.ip6 != nullptr) {
      url.host = "[" + base::ascii_lower(host_text) + "]";
    } else if (uri.hostData.ipFuture.first != nullptr) {
      url.host = "[" + std::string(host_text) + "]";
    } else {
      url.host = lower_host_keeping_escapes(host_text);
    }

    const std::string_view port_text = range_view(uri.portText);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 0xFFFF) return std::nullopt;
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  const std::size_t fragment_mark = rest.find('#');
  if (fragment_mark != std::string_view::npos) {
    url.fragment = std::string(rest.substr(fragment_mark + 1));
    rest = rest.substr(0, fragment_mark);
  }
  const std::size_t query_mark = rest.find('?');
  if (query_mark != std::string_view::npos) {
    url.query = std::string(rest.substr(query_mark + 1));
    rest = rest.substr(0, query_mark);
  }
  url.path = std::string(rest);
  return url;
}

std::string Url::to_string() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (userinfo) out += *userinfo + "@";
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (!host || host->empty()) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = base::ascii_hex_value(text[i + 1]);
      const int low = base::ascii_hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return sanitize_utf8(bytes);
}

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return percent_decode(spaced);
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return pairs;
}

}  // namespace corvane::config
