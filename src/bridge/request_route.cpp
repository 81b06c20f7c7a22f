/*
 * Turns a page's request into an IncomingCall, and turns a finished call's answer back into a
 * response. read_call_request runs read_call_headers first and read_call_body second; each stops
 * at its first failing check and hands back a complete response on the unexpected side, ready to
 * send. The body step relies on the content type having been checked with the headers. Nothing is
 * kept between calls: the state lives in the request and in the IncomingCall being filled.
 */
#include "bridge/request_route.h"

#include <charconv>
#include <string>

#include "base/ascii.h"
#include "bridge/bridge_texts.h"
#include "bridge/script_json.h"
#include "config/url.h"

namespace corvane::bridge {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kTextPlain = "text/plain";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty string is refused, so media_type_essence turns down "/html" and "text/" without a test
// of its own.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_quoted_string(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') {
      // The character after a backslash is skipped, but it must not be the closing quote: in the
      // three characters "\" the escape lands on index 2, the last one, so the string counts as
      // unterminated.
      if (++i + 1 >= s.size()) return false;
    } else if (s[i] == '"') {
      return false;
    }
  }
  return true;
}

// Needed on error responses too: without the first header a page of another origin cannot read the
// response, and without the second its script cannot see the outcome header.
void add_cors(base::SchemeResponse& response) {
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  response.headers.emplace_back("Access-Control-Expose-Headers", std::string(texts::kOutcomeHeader));
}

// Looks up the lower-cased name, so the map's keys must be in lower case. The pointer refers into
// the request and is valid only as long as the request is; null means the header is absent.
const std::string* find_header(const base::SchemeRequest& request, std::string_view name) {
  const auto it = request.headers.find(base::ascii_lower(name));
  return it == request.headers.end() ? nullptr : &it->second;
}

// The command: the path without its leading "/", percent-decoded.
std::string command_from_uri(std::string_view uri) {
  std::string_view rest = uri;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return config::percent_decode(rest);
}

std::expected<std::uint32_t, std::string> read_id_header(const base::SchemeRequest& request,
                                                         std::string_view name) {
  const std::string* value = find_header(request, name);
  if (!value) return std::unexpected(texts::missing_header(name));
  if (!is_header_string(*value)) return std::unexpected(texts::header_not_string(name));
  std::uint32_t id = 0;
  const char* first = value->data();
  const char* last = value->data() + value->size();
  // Parsing stops at the first non-digit, so "12x" is caught by ptr != last, and 4294967296 is
  // caught by ec because it does not fit in 32 bits.
  const auto [ptr, ec] = std::from_chars(first, last, id);
  // Decimal digits only: no sign, no spaces, within 32 bits.
  if (value->empty() || ec != std::errc{} || ptr != last || (*value)[0] == '+' || (*value)[0] == '-')
    return std::unexpected(texts::header_not_numeric(name));
  return id;
}

std::unexpected<base::SchemeResponse> refuse(std::string_view text) {
  return std::unexpected(transport_error_response(500, text));
}

}  // namespace

bool is_header_string(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

// Validates the whole value, parameters included, although only the essence is returned:
// Text/HTML; a="x;y" gives "text/html", while "text/html; a" gives nothing because the parameter
// has no "=".
std::optional<std::string> media_type_essence(std::string_view value) {
  if (!is_header_string(value)) return std::nullopt;
  std::string_view rest = value;
  const auto semicolon = rest.find(';');
  const std::string_view essence = trim(rest.substr(0, semicolon));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
      !is_token(essence.substr(slash + 1)))
    return std::nullopt;
  rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
  // Parameters: name=token or name="quoted", separated by ";". Quoted values may hold ";".
  while (!trim(rest).empty()) {
    rest = trim(rest);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos || !is_token(trim(rest.substr(0, eq)))) return std::nullopt;
    rest.remove_prefix(eq + 1);
    std::size_t end = 0;
    if (!rest.empty() && rest.front() == '"') {
      end = 1;
      while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
      // An escape advances by two, so an escaped quote does not end the scan, and a backslash at
      // the very end can carry `end` past the size. Both that and a missing closing quote are
      // refused here, before substr and the index are used.
      if (end >= rest.size()) return std::nullopt;
      if (!is_quoted_string(rest.substr(0, end + 1))) return std::nullopt;
      ++end;
      const auto after = trim(rest.substr(end));
      if (!after.empty() && after.front() != ';') return std::nullopt;
    } else {
      end = rest.find(';');
      if (end == std::string_view::npos) end = rest.size();
      if (!is_token(trim(rest.substr(0, end)))) return std::nullopt;
    }
    rest.remove_prefix(end);
    rest = trim(rest);
    if (!rest.empty()) rest.remove_prefix(1);  // the ";"
  }
  return base::ascii_lower(essence);
}

// Sets no outcome header; answer_response is what adds it, which lets the page tell a transport
// error from a command's own failure.
base::SchemeResponse transport_error_response(int status, std::string_view text) {
  base::SchemeResponse response;
  response.status = status;
  response.content_type = std::string(kTextPlain);
  response.body.assign(text.begin(), text.end());
  add_cors(response);
  return response;
}

// The status is 200 even when answer.ok is false, so the page has to read the outcome header to
// choose between its callbacks. The content type tells it whether the body is JSON or raw bytes.
base::SchemeResponse answer_response(const CallAnswer& answer) {
  base::SchemeResponse response;
  response.status = 200;
  if (const auto* json = std::get_if<nlohmann::json>(&answer.value)) {
    response.content_type = std::string(kJson);
    const std::string text = answer_json(*json);
    response.body.assign(text.begin(), text.end());
  } else {
    response.content_type = std::string(kOctetStream);
    response.body = std::get<Bytes>(answer.value);
  }
  add_cors(response);
  response.headers.emplace_back(std::string(texts::kOutcomeHeader),
                                std::string(answer.ok ? texts::kOutcomeOk : texts::kOutcomeError));
  return response;
}

std::expected<IncomingCall, base::SchemeResponse> read_call_headers(const base::SchemeRequest& request) {
  // 1. Method.
  if (request.method == "OPTIONS") {
    // A browser's preflight does not carry the values of the custom headers, so it has to be
    // answered before the checks that require them. "*" permits those headers; POST itself needs
    // no separate permission under the cross-origin rules.
    base::SchemeResponse response;
    response.status = 200;
    add_cors(response);
    response.headers.emplace_back("Access-Control-Allow-Headers", "*");
    return std::unexpected(std::move(response));
  }
  if (request.method != "POST")
    return std::unexpected(transport_error_response(405, texts::kMethodNotAllowed));

  // 2. The calling web view.
  if (!request.webview_alive) return refuse(texts::kNoWebview);

  IncomingCall call;
  call.window_label = request.window_label;
  call.webview_label = request.window_label;  // one web view per window, labelled like it

  // 3. Command.
  call.command = command_from_uri(request.uri);

  // 4. Content type (absent means raw bytes); read_call_body acts on it.
  if (const std::string* value = find_header(request, "Content-Type"); value && !media_type_essence(*value))
    return refuse(texts::kUnknownContentType);

  // 5. Invoke key.
  const std::string* key = find_header(request, texts::kInvokeKeyHeader);
  if (!key) return refuse(texts::missing_header(texts::kInvokeKeyHeader));
  if (!is_header_string(*key)) return refuse(texts::header_not_string(texts::kInvokeKeyHeader));
  call.invoke_key = *key;

  // 6. Origin.
  const std::string* origin = find_header(request, "Origin");
  if (!origin) return refuse(texts::kMissingOrigin);
  if (!is_header_string(*origin)) return refuse(texts::kOriginNotString);
  // The parsed address is used only as a check and then dropped; the caller is recorded as the
  // header's original text.
  if (!config::parse_url(*origin)) return refuse(texts::kOriginNotUrl);
  call.caller_address = *origin;

  // 7. Callback and error ids.
  const auto callback = read_id_header(request, texts::kCallbackHeader);
  if (!callback) return refuse(callback.error());
  const auto error = read_id_header(request, texts::kErrorHeader);
  if (!error) return refuse(error.error());
  call.callback = *callback;
  call.error = *error;
  return call;
}

// Fills in only the payload and the headers of `call`. Every refusal returns before either is
// changed, so a failed body leaves the call as the header step made it.
std::expected<void, base::SchemeResponse> read_call_body(const base::SchemeRequest& request,
                                                         IncomingCall& call) {
  // Either sign of excess is enough, and this comes first so that an oversized body is never
  // parsed or copied. A body of exactly kMaxPageCallBytes is accepted.
  if (request.over_limit || request.body.size() > base::kMaxPageCallBytes)
    return std::unexpected(transport_error_response(413, texts::body_too_large(base::kMaxPageCallBytes)));

  // 8. Body. The content type was checked with the headers.
  std::string content_type(kOctetStream);
  std::string content_type_text(kOctetStream);
  if (const std::string* value = find_header(request, "Content-Type")) {
    content_type = media_type_essence(*value).value_or(std::string(kOctetStream));
    // Kept with its original case and parameters for the error message; the choice of reader below
    // uses the lower-case essence, so "application/json; charset=utf-8" is read as JSON.
    content_type_text = std::string(trim(*value));
  }
  if (content_type == kJson) {
    if (request.body.empty()) {
      // Empty text is not valid JSON and would fail in the parser, so a call without arguments
      // gets its empty object here.
      call.payload = JsonDocument{nlohmann::json::object(), {}};
    } else {
      // A view over the request's bytes, not a copy, so the request must outlive the parse.
      const std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
      auto doc = parse_json_document(text);
      if (!doc) return refuse(doc.error());
      call.payload = std::move(*doc);
    }
  } else if (content_type == kOctetStream) {
    call.payload = Bytes(request.body);
  } else {
    return refuse(texts::content_type_not_implemented(content_type_text));
  }

  // Every other header; the extra ones from the call's options are among them.
  for (const auto& [name, value] : request.headers) {
    // These headers were already consumed by the earlier steps. Leaving them out keeps the invoke
    // key and the callback ids out of the headers handed on with the call.
    if (name == "content-type" || name == "origin" || name == base::ascii_lower(texts::kInvokeKeyHeader) ||
        name == base::ascii_lower(texts::kCallbackHeader) || name == base::ascii_lower(texts::kErrorHeader))
      continue;
    call.headers.emplace_back(name, value);
  }
  return {};
}

std::expected<IncomingCall, base::SchemeResponse> read_call_request(const base::SchemeRequest& request) {
  auto call = read_call_headers(request);
  if (!call) return call;
  if (auto body = read_call_body(request, *call); !body) return std::unexpected(std::move(body.error()));
  return call;
}

}  // namespace corvane::bridge
