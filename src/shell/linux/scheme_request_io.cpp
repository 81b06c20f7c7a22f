#include "shell/linux/scheme_request_io.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "shell/linux/web_window.h"

namespace corvane::shell::linux_backend {

namespace {

void collect_header(const char* name, const char* value, gpointer data) {
  auto& headers = *static_cast<std::map<std::string, std::string>*>(data);
  auto [it, inserted] = headers.emplace(base::ascii_lower(name), value);
  // A repeated header reads as one comma-separated list, as HTTP defines.
  if (!inserted) it->second += std::string(", ") + value;
}

// Reads up to the cap and one byte more: enough to know that a body is too long without
// ever holding it (a page can post many megabytes). Grown as the bytes come, not sized to the
// cap up front: most calls carry a few dozen bytes, and each call would otherwise allocate and
// clear 64 KiB.
Status read_body(GInputStream* stream, base::SchemeRequest& out) {
  constexpr std::size_t limit = base::kMaxPageCallBytes;
  std::array<std::uint8_t, 4096> chunk{};
  out.body.clear();
  while (out.body.size() <= limit) {
    GErrorSlot error;
    const std::size_t want = std::min(chunk.size(), limit + 1 - out.body.size());
    const gssize got = g_input_stream_read(stream, chunk.data(), want, nullptr, error.out());
    if (got < 0) return fail(std::string("cannot read the request body: ") + error.message());
    if (got == 0) break;
    out.body.insert(out.body.end(), chunk.data(), chunk.data() + got);
  }
  out.over_limit = out.body.size() > limit;
  if (out.over_limit) out.body.resize(limit);
  return {};
}

// Answers a request that the core dropped without answering, so the page's call ends.
void finish_abandoned(WebKitURISchemeRequest* request) {
  GErrorSlot error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the request was not answered"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

struct ResponderState {
  GObjectPtr<WebKitURISchemeRequest> request;  // touched on the UI thread only
  std::shared_ptr<UiThread> ui;
  std::atomic<bool> answered = false;

  ~ResponderState() {
    if (!request) return;
    // The last copy may be dropped on any thread, but WebKit objects are touched on the UI
    // thread only. Once the loop has ended the request is left to the process's exit.
    auto* raw = request.release();
    const bool abandoned = !answered;
    ui->post([raw, abandoned] {
      if (abandoned) finish_abandoned(raw);
      g_object_unref(raw);
    });
  }
};

}  // namespace

std::map<std::string, std::string> read_request_headers(SoupMessageHeaders* headers) {
  std::map<std::string, std::string> out;
  if (headers) soup_message_headers_foreach(headers, collect_header, &out);
  return out;
}

Result<base::SchemeRequest> read_scheme_request(WebKitURISchemeRequest* request) {
  base::SchemeRequest out;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) out.method = method;
  if (out.method.empty()) out.method = "GET";
  if (const char* uri = webkit_uri_scheme_request_get_uri(request)) out.uri = uri;
  out.headers = read_request_headers(webkit_uri_scheme_request_get_http_headers(request));
  if (auto body = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request))) {
    if (auto read = read_body(body.get(), out); !read) return fail(read.error());
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  out.webview_alive = view != nullptr;
  if (view) out.window_label = window_label_of(view);
  return out;
}

void finish_scheme_request(WebKitURISchemeRequest* request, const base::SchemeResponse& response) {
  auto bytes = GBytesPtr::adopt(g_bytes_new(response.body.data(), response.body.size()));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto answer = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  const int status = response.status > 0 ? response.status : 200;
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(status),
                                        soup_status_get_phrase(static_cast<guint>(status)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

base::SchemeResponse plain_text_response(int status, const std::string& text) {
  base::SchemeResponse response;
  response.status = status;
  response.content_type = "text/plain";
  response.body.assign(text.begin(), text.end());
  return response;
}

base::SchemeResponder make_scheme_responder(GObjectPtr<WebKitURISchemeRequest> request,
                                            std::shared_ptr<UiThread> ui) {
  auto state = std::make_shared<ResponderState>();
  state->request = std::move(request);
  state->ui = std::move(ui);
  return [state](base::SchemeResponse response) {
    if (state->answered.exchange(true)) return;
    state->ui->post([state, response = std::move(response)] {
      if (auto pending = std::move(state->request)) finish_scheme_request(pending.get(), response);
    });
  };
}

}  // namespace corvane::shell::linux_backend
