#pragma once
// Reading a command's arguments from a call: one JSON member per handler parameter, looked up
// by the parameter's name in lower camel case ("count", "note"; start_url -> "startUrl").
// Errors come back as the complete page-visible text:
//   invalid args `{key}` for command `{command}`: {detail}
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/call.h"

namespace corvane::bridge {

std::string lower_camel_case(std::string_view name);

// One argument's value, with the duplicate members recorded below it.
using ArgumentValue = JsonDocument;

class Arguments {
 public:
  Arguments(std::string_view command, const CallPayload& payload) : command_(command), payload_(payload) {}

  // A required argument: a missing key is an error; null is handed to the reader as it is.
  Result<ArgumentValue> required(std::string_view parameter) const;
  // An optional argument: a missing key or null is absent.
  Result<std::optional<ArgumentValue>> optional(std::string_view parameter) const;

  // The complete error text for a value that the command's reader refused.
  std::string invalid(std::string_view parameter, std::string_view detail) const;

  std::string_view command() const { return command_; }
  const CallPayload& payload() const { return payload_; }

 private:
  Result<std::optional<ArgumentValue>> lookup(std::string_view parameter, bool required) const;

  std::string_view command_;
  const CallPayload& payload_;
};

}  // namespace corvane::bridge
