#include "bridge/json_document.h"

#include <utility>

namespace corvane::bridge {
namespace {

using nlohmann::json;

class DocumentBuilder {
 public:
  explicit DocumentBuilder(JsonDocument& doc) : doc_(doc) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  bool number_integer(json::number_integer_t v) { return add(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(json(v)); }
  bool string(json::string_t& v) { return add(json(std::move(v))); }
  bool binary(json::binary_t& v) { return add(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    Frame& top = stack_.back();
    if (!top.keys.insert(k).second) {
      JsonPath path = top.path;
      path.push_back(k);
      doc_.duplicates.insert(std::move(path));
    }
    top.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    json* container;
    JsonPath path;
    std::set<std::string> keys;
    std::string pending_key;
    std::size_t next_index = 0;
  };

  // Places `v` in the current container; returns where it went and its path.
  std::pair<json*, JsonPath> place(json v) {
    if (stack_.empty()) {
      doc_.value = std::move(v);
      return {&doc_.value, {}};
    }
    Frame& top = stack_.back();
    JsonPath path = top.path;
    if (top.container->is_array()) {
      path.push_back(std::to_string(top.next_index++));
      top.container->push_back(std::move(v));
      return {&top.container->back(), std::move(path)};
    }
    path.push_back(top.pending_key);
    json& slot = (*top.container)[top.pending_key];
    slot = std::move(v);
    return {&slot, std::move(path)};
  }

  bool add(json v) {
    place(std::move(v));
    return true;
  }

  bool open(json empty) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "JSON nesting is deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    auto [where, path] = place(std::move(empty));
    stack_.push_back(Frame{where, std::move(path), {}, {}, 0});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonDocument& doc_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

JsonDocument JsonDocument::member(const std::string& key) const {
  JsonDocument out;
  if (value.is_object()) {
    if (const auto it = value.find(key); it != value.end()) out.value = *it;
  }
  for (const auto& path : duplicates) {
    if (path.size() > 1 && path.front() == key) out.duplicates.insert(JsonPath(path.begin() + 1, path.end()));
  }
  return out;
}

Result<JsonDocument> parse_json_document(std::string_view text) {
  JsonDocument doc;
  DocumentBuilder builder(doc);
  const bool ok = json::sax_parse(text, &builder, json::input_format_t::json, true);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return doc;
}

}  // namespace corvane::bridge
