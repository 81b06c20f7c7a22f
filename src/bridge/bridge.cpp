#include "bridge/bridge.h"

#include "bridge/bridge_scripts.h"
#include "bridge/bridge_texts.h"
#include "bridge/page_message.h"
#include "bridge/request_route.h"

namespace corvane::bridge {
namespace {

// The table is a build-time constant; if its pattern ever failed to compile, refusing every
// call is the only safe reading.
PermissionTable application_table() {
  auto table = PermissionTable::for_application();
  return table ? std::move(*table) : PermissionTable{};
}

}  // namespace

Bridge::Bridge(std::string invoke_key) : Bridge(std::move(invoke_key), application_table()) {}

Bridge::Bridge(std::string invoke_key, PermissionTable permissions, DiagnosticSink diagnostics)
    : invoke_key_(invoke_key),
      dispatcher_(std::move(invoke_key), std::move(permissions), std::move(diagnostics)) {}

void Bridge::register_command(std::string name, CommandHandler handler) {
  dispatcher_.register_command(std::move(name), std::move(handler));
}

void Bridge::register_service(std::string name, ServiceHandler handler) {
  dispatcher_.register_service(std::move(name), std::move(handler));
}

std::vector<std::string> Bridge::init_scripts(const std::string& window_label) const {
  return bridge_scripts(invoke_key_, window_label, window_label);
}

void Bridge::handle_request(const base::SchemeRequest& request, base::SchemeResponder respond) const {
  auto call = read_call_headers(request);
  if (!call) {
    respond(std::move(call.error()));
    return;
  }
  // The body is read only for a caller that holds the key.
  if (!dispatcher_.accepts_key(call->invoke_key)) return;
  if (auto body = read_call_body(request, *call); !body) {
    respond(std::move(body.error()));
    return;
  }
  if (auto answer = dispatcher_.dispatch(*call)) respond(answer_response(*answer));
}

void Bridge::handle_page_message(const base::PageMessage& message, base::ScriptRunner run_script) const {
  if (message.over_limit || message.text.size() > base::kMaxPageCallBytes) {
    run_script(console_error_script(texts::message_too_large(base::kMaxPageCallBytes)));
    return;
  }
  // A wrong key is refused before the arguments are read (and, like on the request route,
  // never answered).
  if (const auto key = peek_message_invoke_key(message.text); key && !dispatcher_.accepts_key(*key)) return;
  auto call = read_page_message(message);
  if (!call) {
    run_script(console_error_script(call.error()));
    return;
  }
  if (auto answer = dispatcher_.dispatch(*call))
    run_script(answer_script(*answer, call->callback, call->error));
}

Status Bridge::emit(const std::string& event, const std::string& json_payload) {
  return events_.emit(event, json_payload);
}

EventHub::ListenerId Bridge::listen(std::string event, EventHub::Listener listener) {
  return events_.listen(std::move(event), std::move(listener));
}

void Bridge::unlisten(EventHub::ListenerId id) { events_.unlisten(id); }

}  // namespace corvane::bridge
