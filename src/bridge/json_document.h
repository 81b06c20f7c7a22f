#pragma once
// JSON read through the SAX interface, so that what the DOM reader silently collapses stays
// visible: a member written twice in one object is recorded with its path. Nesting depth is
// capped, because values are copied and written out recursively later.
//
// The reader is linear in its input: a member name is stored once (as the key of its
// object), and the duplicate record is a tree that only grows where a duplicate was found,
// so no path is ever copied per value.
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane::bridge {

// Path of a value: member names and array indices (in decimal) from the root.
using JsonPath = std::vector<std::string>;

inline constexpr std::size_t kMaxJsonDepth = 128;

// Where duplicate members were found: names written twice in the object at this node, and
// the nodes below it (by member name or decimal array index) that hold some.
struct JsonDuplicates {
  std::set<std::string, std::less<>> names;
  std::map<std::string, std::unique_ptr<JsonDuplicates>, std::less<>> below;
};

struct JsonDocument {
  nlohmann::json value;
  // Duplicate members anywhere in `value` (the last one is kept); null when there are none.
  std::shared_ptr<const JsonDuplicates> duplicates;

  bool is_duplicated(const JsonPath& path) const;
  // The sub-document at a member of the root object; duplicate paths are re-rooted.
  JsonDocument member(const std::string& key) const;
  // The same, moved out of this document instead of copied (the member is left null).
  JsonDocument take_member(const std::string& key);
};

// Errors carry the JSON reader's message. `enclosing_levels` are the containers around the
// part that the depth limit is about (an envelope that wraps the arguments): they are allowed
// on top of kMaxJsonDepth.
Result<JsonDocument> parse_json_document(std::string_view text, std::size_t enclosing_levels = 0);

// The text of the depth-limit error.
std::string json_too_deep_text();

}  // namespace corvane::bridge
