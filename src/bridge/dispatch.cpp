/*
 * Takes a page call through its checks in a fixed order: key first, then caller, permission and
 * lookup, so a refused call never reaches a handler. A wrong key yields no answer at all, while a
 * refusal or an unknown name becomes a failure answer carrying text. Handlers live in two maps
 * that dispatch reads without a lock.
 */
#include "bridge/dispatch.h"

#include <cstdio>

#include "bridge/bridge_texts.h"
#include "bridge/caller_origin.h"
#include "bridge/invoke_key.h"

namespace corvane::bridge {
namespace {

CallAnswer to_answer(CommandResult result) {
  if (result) return CallAnswer::success(std::move(*result));
  return CallAnswer::failure(std::move(result.error()));
}

CallAnswer refuse(std::string text) { return CallAnswer::failure(nlohmann::json(std::move(text))); }

}  // namespace

void write_to_stderr(std::string_view line) {
  // A diagnostic that cannot be written has nowhere else to go.
  (void)std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  (void)std::fflush(stderr);
}

// An empty sink is replaced, since calling an empty std::function throws.
Dispatcher::Dispatcher(std::string invoke_key, PermissionTable permissions, DiagnosticSink diagnostics)
    : invoke_key_(std::move(invoke_key)),
      permissions_(std::move(permissions)),
      diagnostics_(diagnostics ? std::move(diagnostics) : DiagnosticSink(write_to_stderr)) {}

void Dispatcher::register_command(std::string name, CommandHandler handler) {
  commands_[std::move(name)] = std::move(handler);
}

void Dispatcher::register_service(std::string name, ServiceHandler handler) {
  services_[std::move(name)] = std::move(handler);
}

bool Dispatcher::accepts_key(std::string_view key) const {
  if (invoke_keys_equal(invoke_key_, key)) return true;
  // Neither key is written anywhere.
  diagnostics_(texts::kInvokeKeyMismatch);
  return false;
}

std::optional<CallAnswer> Dispatcher::dispatch(const IncomingCall& call) const {
  // 1. Invoke key. A mismatch is never answered.
  if (!accepts_key(call.invoke_key)) return std::nullopt;

  // 2. Caller.
  const CallerOrigin caller = classify_caller(call.caller_address);

  // 3. Service commands: "plugin:<service>|<command>".
  const std::string_view command = call.command;
  // Set even when the name is empty, so a bare prefix is still routed as a service call and never
  // looked up among application commands.
  std::optional<std::string_view> service;
  std::string_view service_command;
  if (command.starts_with(kServicePrefix)) {
    const std::string_view rest = command.substr(kServicePrefix.size());
    // For "plugin:a|b|c" the first bar splits, giving service "a" and command "b|c"; with no bar
    // the whole rest is the service and the command is empty.
    const auto bar = rest.find('|');
    service = rest.substr(0, bar);
    service_command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  }

  // 4. Permission check.
  const bool checked = service ? command != kChannelFetchCommand : permissions_.has_app_permission_group();
  // Application commands are checked only if the table has an application permission group;
  // service commands are checked regardless, except the channel fetch.
  if (checked && !permissions_.resolve_access(command, call.window_label, call.webview_label, caller))
    return refuse(texts::not_allowed_by_acl(command));

  const CallContext context{call.command, call.window_label, call.webview_label, call.caller_address};
  const Arguments arguments(call.command, call.payload);

  // 5. Service commands go to their service.
  if (service) {
    const auto it = services_.find(*service);
    if (it == services_.end()) return refuse(texts::plugin_not_found(*service));
    auto result = it->second(service_command, context, arguments);
    // An empty optional means the service has no such command; a command that ran and failed holds
    // an error and goes through to_answer.
    if (!result) return refuse(texts::command_not_found(service_command));
    return to_answer(std::move(*result));
  }

  // 6. to 9. Application commands: look up, read arguments, run, answer.
  const auto it = commands_.find(command);
  if (it == commands_.end()) return refuse(texts::command_not_found(command));
  return to_answer(it->second(context, arguments));
}

}  // namespace corvane::bridge
