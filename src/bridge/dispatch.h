#pragma once
// The call dispatch: checks one arriving call (invoke key, caller, permission table), routes
// it to a service or to the application's command table, runs it and produces its answer.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/arguments.h"
#include "bridge/call.h"
#include "bridge/permissions.h"

namespace corvane::bridge {

// What a command learns about the call besides its arguments.
struct CallContext {
  std::string command;
  std::string window_label;
  std::string webview_label;
  std::string caller_address;
};

// Success with a JSON value (null for "no value"), or failure with the error value.
using CommandResult = std::expected<nlohmann::json, nlohmann::json>;

// An application command. It reads its arguments first; an argument error is returned as
// failure with the text from `Arguments`, before the command does anything.
using CommandHandler = std::function<CommandResult(const CallContext&, const Arguments&)>;

// A service's page-side interface: nullopt when the service has no such command.
using ServiceHandler = std::function<std::optional<CommandResult>(std::string_view command,
                                                                  const CallContext&, const Arguments&)>;

// Where the one diagnostic line goes (standard error in the application).
using DiagnosticSink = std::function<void(std::string_view line)>;
void write_to_stderr(std::string_view line);

// Prefix of service commands: "plugin:<service>|<command>".
inline constexpr std::string_view kServicePrefix = "plugin:";
// The bridge's own command by which a page collects a result streamed over a channel; the
// only call that skips the permission check.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__corvane_channel__|fetch";

class Dispatcher {
 public:
  Dispatcher(std::string invoke_key, PermissionTable permissions,
             DiagnosticSink diagnostics = write_to_stderr);

  // Filled once at start-up, before the first page loads.
  void register_command(std::string name, CommandHandler handler);
  void register_service(std::string name, ServiceHandler handler);

  // Whether `key` is the launch's invoke key. A wrong one writes the diagnostic line; the
  // routes ask this before they read a call's body, and never answer such a call.
  bool accepts_key(std::string_view key) const;

  // The answer, or nothing when the call must stay unanswered (wrong invoke key).
  std::optional<CallAnswer> dispatch(const IncomingCall& call) const;

 private:
  std::string invoke_key_;
  PermissionTable permissions_;
  DiagnosticSink diagnostics_;
  std::map<std::string, CommandHandler, std::less<>> commands_;
  std::map<std::string, ServiceHandler, std::less<>> services_;
};

}  // namespace corvane::bridge
