/*
 * Checks how the arguments of the `attention` command are read from JSON: a required count and an
 * optional note. The tests hand whole JSON objects to read(), which takes them through the bridge
 * parser and then the argument reader, so number spelling and repeated keys are tested as they
 * arrive. Refusals are compared by their text, which names the argument at fault before the
 * detail.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/arguments.h"
#include "portal/attention_arguments.h"

namespace corvane::portal {
namespace {

// Reads the arguments from JSON text as the bridge receives it.
Result<AttentionArguments> read(const std::string& text) {
  auto doc = bridge::parse_json_document(text);
  // The prefix keeps a syntax error apart from a refused argument, whose text starts with "invalid
  // args"; a typo in a test's JSON therefore cannot pass for an expected refusal.
  if (!doc) return fail("parse: " + doc.error());
  const bridge::CallPayload payload = std::move(*doc);
  return read_attention_arguments(bridge::Arguments("attention", payload));
}

struct CountCase {
  const char* json;
  std::optional<std::uint32_t> count;  // nullopt: refused
};

TEST(AttentionArguments, CountIsAStrictUnsigned32BitInteger) {
  // The spelling decides, not just the value: 3.0 and 1e2 are whole numbers yet are refused, while
  // -0 is taken as 0. The limits are 0 and 4294967295, and 18446744073709551616 is 2^64, one past
  // what 64 bits hold, so it must not wrap round to 0.
  const CountCase cases[] = {
      {"0", 0u},
      {"1", 1u},
      {"4294967295", 4294967295u},
      {"-0", 0u},
      {"4294967296", {}},
      {"-1", {}},
      {"2.5", {}},
      {"3.0", {}},
      {"1e2", {}},
      {"1E2", {}},
      {"-1e2", {}},
      {"\"3\"", {}},
      {"null", {}},
      {"true", {}},
      {"[3]", {}},
      {"{}", {}},
      {"18446744073709551616", {}},
      {"0.0", {}},
  };
  for (const auto& c : cases) {
    // The case text goes in without added quotes, so it can be a value of another JSON type; the
    // string "3" carries its own quotes.
    const auto args = read(std::string(R"({"count":)") + c.json + "}");
    if (c.count) {
      ASSERT_TRUE(args) << c.json << ": " << args.error();
      EXPECT_EQ(args->count, *c.count) << c.json;
      EXPECT_FALSE(args->note);
    } else {
      ASSERT_FALSE(args) << c.json;
      EXPECT_TRUE(args.error().starts_with("invalid args `count` for command `attention`: ")) << args.error();
    }
  }
  const auto missing = read("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `count` for command `attention`: command attention missing required key count");
}

TEST(AttentionArguments, CountErrorTextsDescribeTheFault) {
  EXPECT_EQ(read(R"({"count":-1})").error(),
            "invalid args `count` for command `attention`: invalid value: integer `-1`, expected an unsigned "
            "32-bit integer");
  EXPECT_EQ(read(R"({"count":3.0})").error(),
            "invalid args `count` for command `attention`: invalid type: floating point number, expected an "
            "unsigned "
            "32-bit integer");
  EXPECT_EQ(read(R"({"count":"3"})").error(),
            "invalid args `count` for command `attention`: invalid type: string, expected an unsigned 32-bit "
            "integer");
}

// The fields used depend on accepted: title and body are compared when it is true, error_detail
// when it is false, and the rest are fillers.
struct NoteCase {
  const char* json;
  bool accepted;
  const char* title;
  std::optional<std::string> body;
  const char* error_detail;
};

TEST(AttentionArguments, NoteForms) {
  // The note may be an object or an array of exactly two elements. In the object a missing body
  // and a null body both mean none, while an empty string stays an empty body; the array must
  // spell out null, so ["Hi"] is refused. Unknown members are skipped, but a repeated title or
  // body is an error even if the second is null.
  const NoteCase cases[] = {
      {R"({"title":"Hi"})", true, "Hi", std::nullopt, ""},
      {R"({"title":"Hi","body":"There"})", true, "Hi", "There", ""},
      {R"({"title":"Hi","body":null})", true, "Hi", std::nullopt, ""},
      {R"({"title":"Hi","body":"","extra":[1,{"title":2}]})", true, "Hi", "", ""},
      {R"(["Hi","There"])", true, "Hi", "There", ""},
      {R"(["Hi",null])", true, "Hi", std::nullopt, ""},
      {R"(["Hi"])", false, "", {}, "invalid length 1, expected an array of two elements [title, body]"},
      {R"(["Hi","a","b"])",
       false,
       "",
       {},
       "invalid length 3, expected an array of two elements [title, body]"},
      {R"([1,"a"])", false, "", {}, "invalid type: integer, expected a string for `title`"},
      {R"(["Hi",5])", false, "", {}, "invalid type: integer, expected a string or null for `body`"},
      {R"({"body":"x"})", false, "", {}, "missing field `title`"},
      {R"({"title":null})", false, "", {}, "invalid type: null, expected a string for `title`"},
      {R"({"title":"a","title":"b"})", false, "", {}, "duplicate field `title`"},
      {R"({"title":"a","body":"x","body":null})", false, "", {}, "duplicate field `body`"},
      {R"({"title":"a","body":true})",
       false,
       "",
       {},
       "invalid type: boolean, expected a string or null for `body`"},
      {R"("just text")",
       false,
       "",
       {},
       "invalid type: string, expected a note object {title, body} or a [title, body] array"},
      {R"(7)",
       false,
       "",
       {},
       "invalid type: integer, expected a note object {title, body} or a [title, body] array"},
  };
  for (const auto& c : cases) {
    const auto args = read(std::string(R"({"count":1,"note":)") + c.json + "}");
    if (c.accepted) {
      ASSERT_TRUE(args) << c.json << ": " << args.error();
      ASSERT_TRUE(args->note) << c.json;
      EXPECT_EQ(args->note->title, c.title) << c.json;
      EXPECT_EQ(args->note->body, c.body) << c.json;
    } else {
      ASSERT_FALSE(args) << c.json;
      EXPECT_EQ(args.error(), std::string("invalid args `note` for command `attention`: ") + c.error_detail)
          << c.json;
    }
  }
}

TEST(AttentionArguments, AbsentOrNullNoteMeansNone) {
  for (const char* text : {R"({"count":1})", R"({"count":1,"note":null})"}) {
    const auto args = read(text);
    ASSERT_TRUE(args) << text;
    EXPECT_FALSE(args->note) << text;
  }
}

// The repeated `title` sits one level below the note's own title, so the duplicate check must look
// at the note's direct members alone.
TEST(AttentionArguments, DuplicatesElsewhereDoNotCount) {
  // Repeated members inside unknown members of the note, or inside other arguments, are not ours.
  const auto args =
      read(R"({"count":1,"other":{"a":1,"a":2},"note":{"title":"t","x":{"title":1,"title":2}}})");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->note->title, "t");
}

}  // namespace
}  // namespace corvane::portal
