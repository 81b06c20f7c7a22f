/*
 * Exercises the JSON reader on texts that repeat a member name, nest too deeply or fail to parse.
 * A successful parse gives a value in which the last repeat wins, plus a record of repeated paths
 * that is queried apart from that value. Taking a member out rebases those paths, so they start at
 * the member and no longer at the root. A failed parse gives an error text instead of a document.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/json_document.h"

namespace corvane::bridge {
namespace {

// Builds the levels from brackets alone, so nested(2, "1") gives [[1]].
std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonDocument, RecordsEachDuplicateWithItsPath) {
  const struct {
    const char* text;
    std::vector<JsonPath> duplicated;
    // Array elements appear in a path as their index in text form, so {"1", "x"} means member x of
    // the second element.
    std::vector<JsonPath> not_duplicated;
  } cases[] = {
      {R"({"a":1,"b":2})", {}, {{"a"}, {"b"}, {}}},
      {R"({"a":1,"a":2,"a":3})", {{"a"}}, {{"b"}}},
      {R"({"n":{"t":1,"t":2},"t":0})", {{"n", "t"}}, {{"t"}, {"n"}}},
      {R"([{"x":1},{"x":1,"x":2}])", {{"1", "x"}}, {{"0", "x"}, {"x"}}},
      {R"({"a":[[{"k":1,"k":2}]],"b":{"k":1}})", {{"a", "0", "0", "k"}}, {{"b", "k"}, {"a", "0", "k"}}},
      // Only a repeat within one object counts; the same name in siblings does not.
      {R"({"p":{"q":1},"r":{"q":2}})", {}, {{"p", "q"}, {"r", "q"}}},
      {R"({"":1,"":2})", {{""}}, {}},
  };
  for (const auto& c : cases) {
    const auto doc = parse_json_document(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error();
    EXPECT_EQ(doc->value, nlohmann::json::parse(c.text)) << c.text;  // the last one is kept
    for (const auto& path : c.duplicated) EXPECT_TRUE(doc->is_duplicated(path)) << c.text;
    for (const auto& path : c.not_duplicated) EXPECT_FALSE(doc->is_duplicated(path)) << c.text;
  }
}

TEST(JsonDocument, MemberKeepsTheDuplicatesBelowIt) {
  const auto doc = parse_json_document(R"({"note":{"title":"a","title":"b","x":{"y":1,"y":2}},"count":1})");
  ASSERT_TRUE(doc);
  const JsonDocument note = doc->member("note");
  EXPECT_EQ(note.value["title"], "b");
  EXPECT_TRUE(note.is_duplicated({"title"}));
  EXPECT_TRUE(note.is_duplicated({"x", "y"}));
  // Paths now count from the member, so its own name leads nowhere.
  EXPECT_FALSE(note.is_duplicated({"note"}));
  EXPECT_FALSE(doc->member("count").is_duplicated({"title"}));
  EXPECT_TRUE(doc->member("absent").value.is_null());
  // Taken out instead of copied: the same value and duplicates.
  auto taken = *doc;
  const JsonDocument moved = taken.take_member("note");
  EXPECT_EQ(moved.value, note.value);
  EXPECT_TRUE(moved.is_duplicated({"x", "y"}));
  EXPECT_TRUE(taken.value["note"].is_null());
  // The member outlives the document it came from.
  JsonDocument kept;
  {
    const auto other = parse_json_document(R"({"n":{"a":1,"a":2}})");
    kept = other->member("n");
  }
  // The source document is destroyed by now, so kept must hold its own record of duplicates.
  EXPECT_TRUE(kept.is_duplicated({"a"}));
}

TEST(JsonDocument, NestingIsCappedAtTheLimit) {
  const std::string too_deep = "JSON nesting is deeper than 128 levels";
  EXPECT_EQ(json_too_deep_text(), too_deep);
  const struct {
    std::string text;
    // Raises the accepted depth by the same amount: with 1, 129 levels pass and 130 do not.
    // Objects count like arrays, so 64 + 1 + 63 reaches exactly 128.
    std::size_t enclosing;
    bool accepted;
  } cases[] = {
      {nested(128), 0, true},
      {nested(64, R"({"a":)" + nested(63) + "}"), 0, true},
      {nested(129), 0, false},
      {nested(100'000), 0, false},
      {std::string(100'000, '['), 0, false},  // never closed: refused at the limit, not at the end
      {nested(129), 1, true},
      {nested(130), 1, false},
  };
  for (const auto& c : cases) {
    const auto doc = parse_json_document(c.text, c.enclosing);
    EXPECT_EQ(static_cast<bool>(doc), c.accepted) << c.text.size() << " bytes, enclosing " << c.enclosing;
    // The error text is read only from a result that really failed, because an accepted one holds
    // none.
    if (!c.accepted && !doc) {
      EXPECT_EQ(doc.error(), too_deep);
    }
  }
}

TEST(JsonDocument, ErrorsCarryTheReadersMessage) {
  for (const char* text : {"", "{", R"({"a":})", "[1,]", "tru", R"({"a":1} x)"}) {
    const auto doc = parse_json_document(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_NE(doc.error().find("parse error"), std::string::npos) << text << ": " << doc.error();
  }
}

}  // namespace
}  // namespace corvane::bridge
