#pragma once
// What a page sends the application through its private schemes and its message handler, and
// what the application answers: the core reads them, a backend fills and delivers them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane::base {

// Page calls are small: a body or page message longer than this is refused. A backend reads
// no more of it than this (the rest is never held) and says so with `over_limit`.
inline constexpr std::size_t kMaxPageCallBytes = std::size_t{64} * 1024;

// A request that a page made to one of the application's private schemes.
struct SchemeRequest {
  std::string method;                          // "GET", "POST", ...
  std::string uri;                             // full request URI
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::uint8_t> body;              // a backend keeps at most kMaxPageCallBytes
  bool over_limit = false;                     // the body was longer; `body` holds its start only
  std::string window_label;                    // window whose web view made the request
  bool webview_alive = true;                   // false once that web view is gone
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

using SchemeResponder = std::function<void(SchemeResponse)>;

// A text message posted by a page to the script message handler.
struct PageMessage {
  std::string window_label;
  std::string page_url;     // address of the document that posted the message
  std::string text;         // a backend keeps at most kMaxPageCallBytes
  bool over_limit = false;  // the text was longer; `text` holds its start only
};

// Runs a script in the page that posted a message (the answer path of the message route).
using ScriptRunner = std::function<void(std::string script)>;

}  // namespace corvane::base
