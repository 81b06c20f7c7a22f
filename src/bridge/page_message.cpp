/*
 * Turns a page's text message into an IncomingCall and turns an answer back into script for the
 * page. The key can be peeked at first by a scan that builds no JSON tree; the full read then
 * parses the text, checks the types of the envelope's fields and moves the payload out last.
 * Answers leave as a runCallback call carrying one of the two ids the message brought.
 */
#include "bridge/page_message.h"

#include <limits>

#include "bridge/bridge_scripts.h"
#include "bridge/bridge_texts.h"
#include "bridge/script_json.h"
#include "config/utf8.h"

namespace corvane::bridge {
namespace {

using nlohmann::json;

Result<std::uint32_t> read_id(const json& message, const char* field) {
  const auto it = message.find(field);
  if (it == message.end()) return fail(texts::message_field_missing(field));
  // Non-negative JSON integers are stored unsigned; negatives and fractions are not.
  if (!it->is_number_unsigned()) return fail(texts::message_field_type(field, "an unsigned 32-bit integer"));
  const auto value = it->get<json::number_unsigned_t>();
  // Tested before the cast, which would wrap: 4294967296 would become id 0.
  if (value > std::numeric_limits<std::uint32_t>::max())
    return fail(texts::message_field_type(field, "an unsigned 32-bit integer"));
  return static_cast<std::uint32_t>(value);
}

// Remembers the first string member "invokeKey" of the top-level object and stops there.
class InvokeKeyScan : public nlohmann::json_sax<json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && at_key_) {
      key_ = std::move(v);
      return false;  // found: the rest need not be read
    }
    return value();
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // In {"payload":{"invokeKey":"a"},"invokeKey":"b"} the nested name is met at depth 2 and
    // ignored, so the scan yields "b".
    at_key_ = depth_ == 1 && k == "invokeKey";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<std::string> key_;

 private:
  bool value() {
    at_key_ = false;
    return true;
  }
  bool open() {
    at_key_ = false;
    // Only the top level matters, and nothing is built, so depth costs nothing but a count.
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool at_key_ = false;
};

}  // namespace

std::optional<std::string> peek_message_invoke_key(std::string_view text) {
  InvokeKeyScan scan;
  (void)json::sax_parse(text, &scan, json::input_format_t::json, true);
  // The parse result is ignored because stopping at the key also counts as failure; malformed text
  // before the key leaves this empty, while errors after it go unseen.
  return std::move(scan.key_);
}

Result<IncomingCall> read_page_message(const base::PageMessage& message) {
  // Size is tested before parsing, so an oversized message costs no JSON work.
  if (message.over_limit || message.text.size() > base::kMaxPageCallBytes)
    return fail(texts::message_too_large(base::kMaxPageCallBytes));
  // The message's own object encloses the arguments.
  auto doc = parse_json_document(message.text, 1);
  if (!doc) return fail(doc.error());
  const json& root = doc->value;
  if (!root.is_object()) return fail(std::string(texts::kMessageNotObject));

  IncomingCall call;
  call.window_label = message.window_label;
  call.webview_label = message.window_label;
  call.caller_address = message.page_url;

  const auto cmd = root.find("cmd");
  if (cmd == root.end()) return fail(texts::message_field_missing("cmd"));
  if (!cmd->is_string()) return fail(texts::message_field_type("cmd", "a string"));
  call.command = config::sanitize_utf8(cmd->get<std::string>());

  auto callback = read_id(root, "callback");
  if (!callback) return fail(callback.error());
  auto error = read_id(root, "error");
  if (!error) return fail(error.error());
  call.callback = *callback;
  call.error = *error;

  // Only the type is checked; the contents are not copied into the call.
  if (const auto options = root.find("options");
      options != root.end() && !options->is_null() && !options->is_object())
    return fail(texts::message_field_type("options", "an object or null"));

  const auto key = root.find("invokeKey");
  if (key == root.end()) return fail(texts::message_field_missing("invokeKey"));
  if (!key->is_string()) return fail(texts::message_field_type("invokeKey", "a string"));
  call.invoke_key = key->get<std::string>();

  // Moving leaves null in the parsed document, so this comes after the other fields are read. An
  // explicit null payload stays null, while an absent one becomes an empty object.
  if (root.contains("payload"))
    call.payload = doc->take_member("payload");
  else
    call.payload = JsonDocument{json::object(), {}};
  return call;
}

std::string answer_script(const CallAnswer& answer, std::uint32_t callback, std::uint32_t error) {
  json value;
  if (const auto* j = std::get_if<json>(&answer.value)) {
    value = *j;
  } else {
    value = json::array();
    // Bytes become an array of numbers, so 0x01 0xff is sent as [1,255].
    for (const auto b : std::get<Bytes>(answer.value)) value.push_back(b);
  }
  // With callback 7 and error 8, a failed answer calls runCallback with 8.
  const std::uint32_t id = answer.ok ? callback : error;
  return "window." + std::string(kInternalsGlobal) + ".runCallback(" + std::to_string(id) + ", " +
         script_json(value) + ");";
}

// The text is written as a JSON string, so quotes and line breaks inside it are escaped and do not
// end the literal.
std::string console_error_script(std::string_view text) {
  return "console.error(" + script_json(json(config::sanitize_utf8(text))) + ");";
}

}  // namespace corvane::bridge
