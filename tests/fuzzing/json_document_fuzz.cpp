// Fuzzes the JSON document reader behind both routes of the page bridge. Oracles: it accepts
// exactly what the plain reader accepts within the depth limit, keeps the same value (the last
// of duplicate members), and reports a member as duplicated exactly when its name repeats in
// its object (checked for the root object and the objects directly below it).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "bridge/json_document.h"

namespace {

using nlohmann::json;

[[noreturn]] void finding() { __builtin_trap(); }

// Counts member names per object at depth 1 and 2 (by the root member they sit under), and
// the deepest nesting, with nothing built.
class Census : public nlohmann::json_sax<json> {
 public:
  std::map<std::string, int> root_names;
  std::map<std::string, std::map<std::string, int>> below_root;
  std::size_t deepest = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1 && root_is_object_) {
      ++root_names[k];
      root_key_ = k;
    } else if (depth_ == 2 && root_is_object_ && current_is_object_) {
      ++below_root[root_key_][k];
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open(bool object) {
    ++depth_;
    if (depth_ > deepest) deepest = depth_;
    if (depth_ == 1) root_is_object_ = object;
    if (depth_ == 2) current_is_object_ = object;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool root_is_object_ = false;
  bool current_is_object_ = false;
  std::string root_key_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = parse_json_document(text);

  Census census;
  const bool valid = json::sax_parse(text, &census, json::input_format_t::json, true);
  const bool within_limit = census.deepest <= kMaxJsonDepth;
  if (static_cast<bool>(doc) != (valid && within_limit)) finding();
  if (!doc) {
    if (valid && doc.error() != json_too_deep_text()) finding();
    return 0;
  }
  if (doc->value != json::parse(text)) finding();
  for (const auto& [name, count] : census.root_names) {
    if (doc->is_duplicated({name}) != (count > 1)) finding();
    const auto it = census.below_root.find(name);
    if (it == census.below_root.end()) continue;
    // The member's own duplicates, as the argument readers see them. When the root member
    // itself repeats, names of the earlier values are counted too: skip those.
    if (count > 1) continue;
    const JsonDocument member = doc->member(name);
    for (const auto& [inner, inner_count] : it->second)
      if (member.is_duplicated({inner}) != (inner_count > 1)) finding();
  }
  return 0;
}
