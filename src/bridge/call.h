#pragma once
// A page call as it reaches the native side by either route, and the answer it gets.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/json_document.h"

namespace corvane::bridge {

using Bytes = std::vector<std::uint8_t>;

// The arguments: a JSON value (normally an object keyed by argument name) or raw bytes.
using CallPayload = std::variant<JsonDocument, Bytes>;

struct IncomingCall {
  std::string command;
  CallPayload payload{JsonDocument{nlohmann::json::object(), {}}};
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
  std::string invoke_key;
  std::string caller_address;
  std::string window_label;
  std::string webview_label;
  // Request route only: the extra headers that the page passed in the call's options.
  std::vector<std::pair<std::string, std::string>> headers;
};

using AnswerValue = std::variant<nlohmann::json, Bytes>;

struct CallAnswer {
  bool ok = true;
  AnswerValue value;

  static CallAnswer success(AnswerValue v) { return {true, std::move(v)}; }
  static CallAnswer failure(AnswerValue v) { return {false, std::move(v)}; }
};

}  // namespace corvane::bridge
