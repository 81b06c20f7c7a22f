#pragma once
// The page-message route: the fall-back a page uses when its content security policy blocks
// the request route. The page posts one JSON text to the "corvane" script message handler:
//   {"cmd": string, "callback": u32, "error": u32, "payload": any (default {}),
//    "options": object or null, "invokeKey": string}
// The answer is a script run in the page that calls the registered callback.
#include <optional>
#include <string>
#include <string_view>

#include "base/page_requests.h"
#include "base/result.h"
#include "bridge/call.h"

namespace corvane::bridge {

// The call, or the error text to write to the page's console. A message longer than
// base::kMaxPageCallBytes is refused unread; the arguments may nest as deep as on the
// request route, inside the message's own object.
Result<IncomingCall> read_page_message(const base::PageMessage& message);

// The message's top-level "invokeKey" string, found by a scan that builds nothing, so that a
// wrong key is refused before the arguments are read. Nothing when the text is not JSON or
// has no such string; reading the message then says what is wrong.
std::optional<std::string> peek_message_invoke_key(std::string_view text);

// Script that runs the page's callback for the answer (the success id or the error id).
std::string answer_script(const CallAnswer& answer, std::uint32_t callback, std::uint32_t error);

// Script that writes `text` to the page's console as an error.
std::string console_error_script(std::string_view text);

}  // namespace corvane::bridge
