#pragma once
// JSON read through the SAX interface, so that what the DOM reader silently collapses stays
// visible: a member written twice in one object is recorded with its path. Nesting depth is
// capped, because values are copied and written out recursively later.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace corvane::bridge {

// Path of a value: member names and array indices (in decimal) from the root.
using JsonPath = std::vector<std::string>;

inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonDocument {
  nlohmann::json value;
  // Paths of members that appeared more than once in their object (the last one is kept).
  std::set<JsonPath> duplicates;

  bool is_duplicated(const JsonPath& path) const { return duplicates.contains(path); }
  // The sub-document at a member of the root object; duplicate paths are re-rooted.
  JsonDocument member(const std::string& key) const;
};

// Errors carry the JSON reader's message.
Result<JsonDocument> parse_json_document(std::string_view text);

}  // namespace corvane::bridge
