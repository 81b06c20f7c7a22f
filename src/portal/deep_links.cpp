#include "portal/deep_links.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

#include "config/configuration.h"
#include "config/url.h"
#include "shell/shell.h"

namespace corvane::portal {
namespace {

constexpr std::string_view kSignInHost = "signin";
constexpr std::string_view kTokenKey = "t";
constexpr std::size_t kTokenMinBytes = 20;
constexpr std::size_t kTokenMaxBytes = 4096;

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The host exactly as written in the address. The parser lower-cases hosts, but the sign-in
// host is an identifier and is compared byte for byte.
std::string_view written_host(std::string_view text) {
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos) return {};
  std::string_view authority = text.substr(marker + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return authority;
}

// Reads exactly one array of strings and stops at the first other value, so a hostile payload
// (deep nesting, huge objects) is never built in memory.
struct UrlArrayReader final : nlohmann::json_sax<nlohmann::json> {
  std::vector<std::string> urls;
  bool inside = false;
  bool finished = false;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool string(string_t& value) override {
    if (!inside || !config::parse_url(value)) return false;
    urls.push_back(std::move(value));
    return true;
  }
  bool start_array(std::size_t) override {
    if (inside || finished) return false;
    inside = true;
    return true;
  }
  bool end_array() override {
    inside = false;
    finished = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }
};

}  // namespace

bool is_valid_sign_in_token(std::string_view token) {
  if (token.size() < kTokenMinBytes || token.size() > kTokenMaxBytes) return false;
  for (char c : token) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::optional<std::string> sign_in_token(std::string_view text) {
  const auto url = config::parse_url(text);
  if (!url || url->scheme != config::kDeepLinkScheme || url->host != kSignInHost) return std::nullopt;
  if (written_host(text) != kSignInHost) return std::nullopt;
  if (!url->query) return std::nullopt;
  for (auto& [name, value] : config::parse_form_query(*url->query)) {
    if (name != kTokenKey) continue;
    // Only the first "t" counts, valid or not.
    if (!is_valid_sign_in_token(value)) return std::nullopt;
    return std::move(value);
  }
  return std::nullopt;
}

std::string finish_address(std::string_view token) {
  // A valid token needs no form escaping.
  return std::string(config::kPortalOrigin) + std::string(kSignInFinishPath) + "?" + std::string(kTokenKey) +
         "=" + std::string(token);
}

void handle_deep_links(base::AppHandle& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    if (const auto token = sign_in_token(url)) {
      if (auto window = app.find_main_window()) (void)window->navigate(finish_address(*token));
    }
    app.show_main_window();
  }
}

void open_portal_page(base::AppHandle& app, std::string_view path) {
  std::string address(config::kPortalOrigin);
  if (!path.starts_with('/')) address += '/';
  address += path;
  if (auto window = app.find_main_window()) (void)window->navigate(address);
  app.show_main_window();
}

std::optional<std::vector<std::string>> parse_new_url_payload(std::string_view json) {
  UrlArrayReader reader;
  bool complete = false;
  try {
    complete =
        nlohmann::json::sax_parse(json, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!complete || !reader.finished) return std::nullopt;
  return std::move(reader.urls);
}

std::string new_url_payload(const std::vector<std::string>& urls) {
  // Arguments need not be valid UTF-8; replace what JSON cannot carry rather than throw.
  return nlohmann::json(urls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> launch_urls(const std::vector<std::string>& args) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto url = config::parse_url(args[i]);
    if (url && url->scheme == config::kDeepLinkScheme) urls.push_back(args[i]);
  }
  return urls;
}

}  // namespace corvane::portal
