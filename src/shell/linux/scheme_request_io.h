#pragma once
// Converts WebKit's private-scheme requests into the core's SchemeRequest and answers them
// with the core's SchemeResponse.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "shell/linux/gobject_ptr.h"
#include "shell/linux/ui_thread.h"
#include "shell/shell.h"

namespace corvane::shell::linux_backend {

// Every header, the name lower-cased in ASCII whatever the locale, a repeated one joined with
// ", " as HTTP reads it. None for no headers.
std::map<std::string, std::string> read_request_headers(SoupMessageHeaders* headers);

// Method, URI, every header (names lower-cased), the body and the window label. Of the body at
// most base::kMaxPageCallBytes are read; a longer one is marked `over_limit` and the rest of
// it is never read. Fails only when the body cannot be read.
Result<base::SchemeRequest> read_scheme_request(WebKitURISchemeRequest* request);

// Status, content type (also as a Content-Type header, or pages cannot read it) and every
// header of the response.
void finish_scheme_request(WebKitURISchemeRequest* request, const base::SchemeResponse& response);

// A plain-text answer for requests that never reach the core.
base::SchemeResponse plain_text_response(int status, const std::string& text);

// A responder that answers `request` once, on the UI thread, whenever and from whichever thread
// it is called. If every copy is dropped without being called, the page gets an error instead
// of waiting for ever.
base::SchemeResponder make_scheme_responder(GObjectPtr<WebKitURISchemeRequest> request,
                                            std::shared_ptr<UiThread> ui);

}  // namespace corvane::shell::linux_backend
