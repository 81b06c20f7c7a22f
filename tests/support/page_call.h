#pragma once
// One page call as the bridge receives it, shared by the dispatch tests and the bridge's
// benchmarks: the request-route POST with every header the route checks, and an `attention`
// command that reads its arguments and leaves the shell alone.
#include <string>
#include <string_view>

#include "bridge/dispatch.h"
#include "config/configuration.h"
#include "portal/attention_arguments.h"
#include "shell/shell.h"

namespace corvane::test {

// A POST of `command` with a JSON `body`, from a portal page in the main window.
inline base::SchemeRequest page_call_request(std::string_view key, std::string_view command,
                                             std::string_view body, std::string_view callback = "1",
                                             std::string_view error = "2") {
  base::SchemeRequest request;
  request.method = "POST";
  request.uri = std::string(config::kCallScheme) + "://localhost/" + std::string(command);
  request.window_label = "main";
  request.headers = {{"content-type", "application/json"},
                     {"corvane-invoke-key", std::string(key)},
                     {"origin", std::string(config::kPortalOrigin)},
                     {"corvane-callback", std::string(callback)},
                     {"corvane-error", std::string(error)}};
  request.body.assign(body.begin(), body.end());
  return request;
}

// `attention`'s argument reading, answering null or the reader's refusal.
inline bridge::CommandResult read_attention_only(const bridge::CallContext&, const bridge::Arguments& args) {
  auto read = portal::read_attention_arguments(args);
  if (!read) return std::unexpected(nlohmann::json(read.error()));
  return nlohmann::json(nullptr);
}

}  // namespace corvane::test
