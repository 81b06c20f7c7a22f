/*
 * Finds one handler parameter in a call's JSON payload and words each failure as the complete text
 * for the page. Both public readers go through lookup, which turns the name into its key and then
 * rules out the bad cases in turn.
 */
#include "bridge/arguments.h"

#include "bridge/bridge_texts.h"

namespace corvane::bridge {

// Leading underscores are dropped and repeated ones count as one: "_window__id" gives "windowId".
// A digit after an underscore uses up the capital, so "item_2b" gives "item2b".
std::string lower_camel_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper_next = false;
  for (const char c : name) {
    if (c == '_') {
      upper_next = !out.empty();
      continue;
    }
    if (upper_next && c >= 'a' && c <= 'z')
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    else
      out.push_back(c);
    upper_next = false;
  }
  return out;
}

std::string Arguments::invalid(std::string_view parameter, std::string_view detail) const {
  return texts::invalid_args(lower_camel_case(parameter), command_, detail);
}

Result<std::optional<ArgumentValue>> Arguments::lookup(std::string_view parameter, bool required) const {
  const std::string key = lower_camel_case(parameter);
  const auto* doc = std::get_if<JsonDocument>(&payload_);
  // A bytes payload is an error even for an optional parameter.
  if (!doc) return fail(invalid(parameter, texts::bytes_payload_for_key(command_, key)));
  const nlohmann::json& root = doc->value;
  // A payload that is not an object holds no keys.
  const auto it = root.is_object() ? root.find(key) : root.end();
  if (!root.is_object() || it == root.end()) {
    if (required) return fail(invalid(parameter, texts::missing_required_key(command_, key)));
    return std::optional<ArgumentValue>{};
  }
  // The same key written twice is ambiguous: refuse rather than pick one.
  if (doc->is_duplicated({key})) return fail(invalid(parameter, texts::duplicate_member(key)));
  // For a required parameter null passes through as a value.
  if (!required && it->is_null()) return std::optional<ArgumentValue>{};
  return std::optional<ArgumentValue>{doc->member(key)};
}

Result<ArgumentValue> Arguments::required(std::string_view parameter) const {
  auto value = lookup(parameter, true);
  if (!value) return fail(value.error());
  // The outer * opens the optional, the inner one the Result. The optional is filled here, since
  // both empty returns in lookup need `required` to be false.
  return std::move(**value);
}

Result<std::optional<ArgumentValue>> Arguments::optional(std::string_view parameter) const {
  return lookup(parameter, false);
}

}  // namespace corvane::bridge
