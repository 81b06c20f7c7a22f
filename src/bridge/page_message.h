#pragma once
// The page-message route: the fall-back a page uses when its content security policy blocks
// the request route. The page posts one JSON text to the "corvane" script message handler:
//   {"cmd": string, "callback": u32, "error": u32, "payload": any (default {}),
//    "options": object or null, "invokeKey": string}
// The answer is a script run in the page that calls the registered callback.
#include <string>
#include <string_view>

#include "bridge/call.h"
#include "shell/result.h"
#include "shell/shell.h"

namespace corvane::bridge {

// The call, or the error text to write to the page's console.
Result<IncomingCall> read_page_message(const shell::PageMessage& message);

// Script that runs the page's callback for the answer (the success id or the error id).
std::string answer_script(const CallAnswer& answer, std::uint32_t callback, std::uint32_t error);

// Script that writes `text` to the page's console as an error.
std::string console_error_script(std::string_view text);

}  // namespace corvane::bridge
