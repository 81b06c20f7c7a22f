#pragma once
// The request route: a page's POST to the private call scheme, checked before dispatch.
//
// Request:  POST corvane-ipc://localhost/<percent-encoded command>
//   Content-Type        application/json (arguments as JSON; empty body = {}) or
//                       application/octet-stream (raw bytes; also when absent)
//   Corvane-Invoke-Key  the launch's invoke key
//   Corvane-Callback    decimal id of the page's success callback
//   Corvane-Error       decimal id of the page's failure callback
//   Origin              attached by the web engine
// Answer: always Access-Control-Allow-Origin: * and Access-Control-Expose-Headers:
// Corvane-Outcome. A dispatched call gets 200 with Corvane-Outcome "ok" or "error" and a JSON
// or raw body; a transport error gets 500 (405 for a wrong method) with a text/plain body.
#include <expected>

#include "base/page_requests.h"
#include "bridge/call.h"

namespace corvane::bridge {

// The call, or the answer to send at once (OPTIONS, or the first failing check).
std::expected<IncomingCall, base::SchemeResponse> read_call_request(const base::SchemeRequest& request);

// The same in two steps, so that the invoke key can be compared before the body is read:
// every check up to the ids (the payload is left as the empty object), then the body, which
// is refused with 413 when it is longer than base::kMaxPageCallBytes.
std::expected<IncomingCall, base::SchemeResponse> read_call_headers(const base::SchemeRequest& request);
std::expected<void, base::SchemeResponse> read_call_body(const base::SchemeRequest& request,
                                                         IncomingCall& call);

base::SchemeResponse answer_response(const CallAnswer& answer);
base::SchemeResponse transport_error_response(int status, std::string_view text);

// "type/subtype" in lower case when `value` parses as a media type (parameters allowed).
std::optional<std::string> media_type_essence(std::string_view value);

// Visible ASCII, space and tab only: what an HTTP header value may hold as text.
bool is_header_string(std::string_view value);

}  // namespace corvane::bridge
