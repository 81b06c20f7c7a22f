/*
 * Turns the window-state cache into JSON text and back. Reading lets the JSON library parse the
 * text, then checks each member's type and range through a small reader per type, and one bad
 * record fails the whole text. Writing builds the text by hand, which fixes the member order and
 * the indentation. The member names in read_record() and serialize() must stay the same, since a
 * name missing on reading silently leaves the default.
 */
#include "system/window_state_file.h"

#include <cstdio>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace corvane::system {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kNotAnObject = "the window state is not a JSON object";
constexpr std::string_view kInvalidJson = "the window state is not valid JSON";
constexpr std::string_view kBadRecord = "a window record has a member of the wrong type or range: ";

// The library stores non-negative integers as unsigned 64-bit values, so the range is checked
// before narrowing: 4294967295 passes, 4294967296 does not.
std::optional<std::uint32_t> read_u32(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;  // negative and fractional numbers fail here
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::int32_t> read_i32(const Json& v) {
  // Non-negative integers arrive as unsigned and are compared as such, because a value above the
  // signed 64-bit range would turn negative in the signed path below and could pass its check.
  // Negative integers take that second path; fractions fail both.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (!v.is_number_integer()) return std::nullopt;
  const auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(n);
}

// Only true and false are taken; 0, 1 or "true" make the record invalid.
std::optional<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// Reads `name` into `out` when present; false when present with the wrong type or range.
template <class T, class Reader>
bool read_member(const Json& record, const char* name, T& out, Reader reader) {
  const auto it = record.find(name);
  if (it == record.end()) return true;
  const auto value = reader(*it);
  if (!value) return false;
  out = *value;
  return true;
}

Result<WindowRecord> read_record(const std::string& label, const Json& v) {
  if (!v.is_object()) return fail(std::string(kBadRecord) + label);
  // Absent members keep the defaults set here: {"width": 800} gives width 800, height 0, and a
  // visible, decorated window. Members with other names are ignored.
  WindowRecord r;
  // The chain stops at the first bad member, and the partly filled record is then dropped.
  const bool ok = read_member(v, "width", r.width, read_u32) &&
                  read_member(v, "height", r.height, read_u32) && read_member(v, "x", r.x, read_i32) &&
                  read_member(v, "y", r.y, read_i32) && read_member(v, "prev_x", r.prev_x, read_i32) &&
                  read_member(v, "prev_y", r.prev_y, read_i32) &&
                  read_member(v, "maximized", r.maximized, read_bool) &&
                  read_member(v, "visible", r.visible, read_bool) &&
                  read_member(v, "decorated", r.decorated, read_bool) &&
                  read_member(v, "fullscreen", r.fullscreen, read_bool);
  if (!ok) return fail(std::string(kBadRecord) + label);
  return r;
}

// The same escapes a JSON writer uses; other bytes, UTF-8 included, are written as they are.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[7];
          // Six characters and the terminator always fit.
          (void)std::snprintf(escaped, sizeof escaped, "\\u%04x",
                              static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// `value` goes out as it is, so it must already be valid JSON, as numbers and text_of() results
// are. `last` leaves out the comma, which JSON does not allow before a closing brace.
void append_member(std::string& out, std::string_view name, const std::string& value, bool last) {
  out += "    \"";
  out += name;
  out += "\": ";
  out += value;
  out += last ? "\n" : ",\n";
}

std::string text_of(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<WindowStateCache> parse_window_state(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value rather than a throw, so this must
  // be tested before the document is used.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(std::string(kInvalidJson));
  if (!doc.is_object()) return fail(std::string(kNotAnObject));
  WindowStateCache cache;
  for (const auto& [label, value] : doc.items()) {
    auto record = read_record(label, value);
    if (!record) return fail(record.error());
    cache[label] = *record;
  }
  return cache;
}

// The cache is a sorted map, so records come out in label order and equal caches give identical
// text.
std::string serialize(const WindowStateCache& cache) {
  if (cache.empty()) return "{}";
  std::string out = "{\n";
  std::size_t index = 0;
  for (const auto& [label, r] : cache) {
    out += "  ";
    append_json_string(out, label);
    out += ": {\n";
    append_member(out, "width", std::to_string(r.width), false);
    append_member(out, "height", std::to_string(r.height), false);
    append_member(out, "x", std::to_string(r.x), false);
    append_member(out, "y", std::to_string(r.y), false);
    append_member(out, "prev_x", std::to_string(r.prev_x), false);
    append_member(out, "prev_y", std::to_string(r.prev_y), false);
    append_member(out, "maximized", text_of(r.maximized), false);
    append_member(out, "visible", text_of(r.visible), false);
    append_member(out, "decorated", text_of(r.decorated), false);
    append_member(out, "fullscreen", text_of(r.fullscreen), true);
    // The index is raised before the comparison: of two records the first sees 1 and gets a comma,
    // the second sees 2 and gets none.
    out += ++index == cache.size() ? "  }\n" : "  },\n";
  }
  out += "}";
  return out;
}

}  // namespace corvane::system
