#include "portal/attention_arguments.h"

#include <limits>

#include "bridge/bridge_texts.h"

namespace corvane::portal {
namespace {

using nlohmann::json;

constexpr std::string_view kExpectedCount = "an unsigned 32-bit integer";
constexpr std::string_view kExpectedNote = "a note object {title, body} or a [title, body] array";

std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "binary data";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + kind_of(v) + ", expected " + std::string(expected);
}

Result<std::string> read_title(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string for `title`"));
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_body(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(invalid_type(v, "a string or null for `body`"));
  return std::optional<std::string>{v.get<std::string>()};
}

}  // namespace

Result<std::uint32_t> read_count(const json& value) {
  // The reader keeps integers written without a fraction or exponent as integers and
  // everything else (2.5, 3.0, 1e2, and integers beyond 64 bits) as floating point.
  if (value.is_number_unsigned()) {
    const auto n = value.get<json::number_unsigned_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected " +
                  std::string(kExpectedCount));
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<json::number_integer_t>();
    if (n < 0)
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected " +
                  std::string(kExpectedCount));
    return static_cast<std::uint32_t>(n);  // "-0"
  }
  return fail(invalid_type(value, kExpectedCount));
}

Result<std::optional<Note>> read_note(const bridge::JsonDocument& doc) {
  const json& value = doc.value;
  if (value.is_null()) return std::optional<Note>{};
  Note note;
  if (value.is_array()) {
    if (value.size() != 2)
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected an array of two elements [title, body]");
    auto title = read_title(value[0]);
    if (!title) return fail(title.error());
    auto body = read_body(value[1]);
    if (!body) return fail(body.error());
    note.title = std::move(*title);
    note.body = std::move(*body);
    return std::optional<Note>{std::move(note)};
  }
  if (!value.is_object()) return fail(invalid_type(value, kExpectedNote));
  for (const char* member : {"title", "body"})
    if (doc.is_duplicated({member})) return fail(bridge::texts::duplicate_member(member));
  const auto title = value.find("title");
  if (title == value.end()) return fail("missing field `title`");
  auto title_text = read_title(*title);
  if (!title_text) return fail(title_text.error());
  note.title = std::move(*title_text);
  if (const auto body = value.find("body"); body != value.end()) {
    auto body_text = read_body(*body);
    if (!body_text) return fail(body_text.error());
    note.body = std::move(*body_text);
  }
  return std::optional<Note>{std::move(note)};
}

Result<AttentionArguments> read_attention_arguments(const bridge::Arguments& args) {
  AttentionArguments out;
  auto count = args.required("count");
  if (!count) return fail(count.error());
  auto count_value = read_count(count->value);
  if (!count_value) return fail(args.invalid("count", count_value.error()));
  out.count = *count_value;

  auto note = args.optional("note");
  if (!note) return fail(note.error());
  if (*note) {
    auto note_value = read_note(**note);
    if (!note_value) return fail(args.invalid("note", note_value.error()));
    out.note = std::move(*note_value);
  }
  return out;
}

}  // namespace corvane::portal
