#include "bridge/json_document.h"

#include <utility>

namespace corvane::bridge {
namespace {

using nlohmann::json;

class DocumentBuilder {
 public:
  DocumentBuilder(JsonDocument& doc, std::size_t max_depth) : doc_(doc), max_depth_(max_depth) {}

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

  // The member's slot is made here, so the object itself says whether the name is new; the
  // name is stored once, as the object's key, and the frame refers to it from then on.
  bool key(json::string_t& k) {
    Frame& top = stack_.back();
    auto& members = top.container->get_ref<json::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(k));
    if (!inserted) {
      duplicates_at(stack_.size() - 1).names.insert(it->first);
      it->second = nullptr;  // the last one is kept
    }
    top.pending_slot = &it->second;
    top.pending_name = &it->first;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  std::shared_ptr<JsonDuplicates> duplicates() { return std::move(root_duplicates_); }

 private:
  struct Frame {
    json* container;
    // Where the container sits in its parent: a member name (owned by the parent object) or
    // an array index. Unused for the root.
    const std::string* name = nullptr;
    std::size_t index = 0;
    JsonDuplicates* duplicates = nullptr;  // made on the first duplicate at or below it
    json* pending_slot = nullptr;
    const std::string* pending_name = nullptr;
    std::size_t next_index = 0;
  };

  // The duplicate record of frame `i`, made (with its parents) on first use, so each frame
  // pays for its path once at most.
  JsonDuplicates& duplicates_at(std::size_t i) {
    Frame& frame = stack_[i];
    if (frame.duplicates) return *frame.duplicates;
    JsonDuplicates* node = nullptr;
    if (i == 0) {
      if (!root_duplicates_) root_duplicates_ = std::make_shared<JsonDuplicates>();
      node = root_duplicates_.get();
    } else {
      JsonDuplicates& parent = duplicates_at(i - 1);
      auto& slot = parent.below[frame.name ? *frame.name : std::to_string(frame.index)];
      if (!slot) slot = std::make_unique<JsonDuplicates>();
      node = slot.get();
    }
    frame.duplicates = node;
    return *node;
  }

  // Places `v` in the current container; returns where it went.
  json* place(json v, const std::string** name, std::size_t* index) {
    if (stack_.empty()) {
      doc_.value = std::move(v);
      return &doc_.value;
    }
    Frame& top = stack_.back();
    if (top.container->is_array()) {
      *index = top.next_index++;
      top.container->push_back(std::move(v));
      return &top.container->back();
    }
    *name = top.pending_name;
    *top.pending_slot = std::move(v);
    return top.pending_slot;
  }

  bool add(json v) {
    const std::string* name = nullptr;
    std::size_t index = 0;
    place(std::move(v), &name, &index);
    return true;
  }

  bool open(json empty) {
    if (stack_.size() >= max_depth_) {
      error_ = json_too_deep_text();
      return false;
    }
    Frame frame{};
    frame.container = place(std::move(empty), &frame.name, &frame.index);
    stack_.push_back(frame);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonDocument& doc_;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::shared_ptr<JsonDuplicates> root_duplicates_;
  std::string error_;
};

}  // namespace

std::string json_too_deep_text() {
  return "JSON nesting is deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

bool JsonDocument::is_duplicated(const JsonPath& path) const {
  if (path.empty() || !duplicates) return false;
  const JsonDuplicates* node = duplicates.get();
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const auto it = node->below.find(path[i]);
    if (it == node->below.end()) return false;
    node = it->second.get();
  }
  return node->names.contains(path.back());
}

JsonDocument JsonDocument::member(const std::string& key) const {
  JsonDocument out;
  if (value.is_object()) {
    if (const auto it = value.find(key); it != value.end()) out.value = *it;
  }
  if (duplicates) {
    if (const auto it = duplicates->below.find(key); it != duplicates->below.end())
      out.duplicates = std::shared_ptr<const JsonDuplicates>(duplicates, it->second.get());
  }
  return out;
}

JsonDocument JsonDocument::take_member(const std::string& key) {
  JsonDocument out;
  if (value.is_object()) {
    if (const auto it = value.find(key); it != value.end()) out.value = std::move(*it);
  }
  if (duplicates) {
    if (const auto it = duplicates->below.find(key); it != duplicates->below.end())
      out.duplicates = std::shared_ptr<const JsonDuplicates>(duplicates, it->second.get());
  }
  return out;
}

Result<JsonDocument> parse_json_document(std::string_view text, std::size_t enclosing_levels) {
  JsonDocument doc;
  DocumentBuilder builder(doc, kMaxJsonDepth + enclosing_levels);
  const bool ok = json::sax_parse(text, &builder, json::input_format_t::json, true);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  doc.duplicates = builder.duplicates();
  return doc;
}

}  // namespace corvane::bridge
