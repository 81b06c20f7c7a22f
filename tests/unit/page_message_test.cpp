/*
 * Exercises the route on which a page's call arrives as one JSON text and is answered by a script
 * that runs in the page. Texts go through read_page_message, which yields either a call or an
 * error text, and finished answers go through answer_script, which picks one of the call's two
 * ids. A separate scan finds the invoke key without parsing the message, so the bridge can turn a
 * caller away before it reads the arguments. The last test joins these steps in a Bridge and
 * watches its two outputs, scripts for the page and diagnostic lines.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/page_message.h"

namespace corvane::bridge {
namespace {

// The fields are the window label, the caller's address and the text, in that order. over_limit
// keeps its default here, so tests about the size limit set it on the result.
base::PageMessage message(std::string text) {
  return base::PageMessage{"main", "https://localhost:8443/feed", std::move(text)};
}

// The error id 4294967295 is 2^32 - 1, the largest that fits. The payload names `count` twice: the
// later value, 3, is the one kept, and the repeat stays visible through is_duplicated because the
// parsed value alone no longer shows it.
TEST(PageMessage, ReadsAWellFormedCall) {
  const auto call = read_page_message(message(
      R"({"cmd":"attention","callback":1,"error":4294967295,"payload":{"count":2,"count":3},"options":{"headers":{}},"invokeKey":"k"})"));
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "attention");
  EXPECT_EQ(call->callback, 1u);
  EXPECT_EQ(call->error, 4294967295u);
  EXPECT_EQ(call->invoke_key, "k");
  EXPECT_EQ(call->caller_address, "https://localhost:8443/feed");
  EXPECT_EQ(call->window_label, "main");
  const auto& payload = std::get<JsonDocument>(call->payload);
  EXPECT_EQ(payload.value["count"], 3);
  EXPECT_TRUE(payload.is_duplicated({"count"}));
}

// A call without arguments reads the same as one with `{}`, so the code behind it gets an object
// and not null.
TEST(PageMessage, MissingPayloadIsTheEmptyObject) {
  const auto call = read_page_message(message(R"({"cmd":"x","callback":1,"error":2,"invokeKey":"k"})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<JsonDocument>(call->payload).value, nlohmann::json::object());
}

// Rows after the first break one field of an otherwise readable message. The ids are strict:
// 4294967296 is one past the 32-bit range, and 2.0 is refused because JSON reads it as a
// floating-point number, although its value is whole.
TEST(PageMessage, MalformedMessagesGiveAnErrorText) {
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "invalid IPC message: expected a JSON object"},
      {R"({"callback":1,"error":2,"invokeKey":"k"})", "invalid IPC message: missing field `cmd`"},
      {R"({"cmd":5,"callback":1,"error":2,"invokeKey":"k"})",
       "invalid IPC message: field `cmd` must be a string"},
      {R"({"cmd":"x","error":2,"invokeKey":"k"})", "invalid IPC message: missing field `callback`"},
      {R"({"cmd":"x","callback":-1,"error":2,"invokeKey":"k"})",
       "invalid IPC message: field `callback` must be an unsigned 32-bit integer"},
      {R"({"cmd":"x","callback":4294967296,"error":2,"invokeKey":"k"})",
       "invalid IPC message: field `callback` must be an unsigned 32-bit integer"},
      {R"({"cmd":"x","callback":1,"error":2.0,"invokeKey":"k"})",
       "invalid IPC message: field `error` must be an unsigned 32-bit integer"},
      {R"({"cmd":"x","callback":1,"error":2})", "invalid IPC message: missing field `invokeKey`"},
      {R"({"cmd":"x","callback":1,"error":2,"invokeKey":null})",
       "invalid IPC message: field `invokeKey` must be a string"},
      {R"({"cmd":"x","callback":1,"error":2,"options":7,"invokeKey":"k"})",
       "invalid IPC message: field `options` must be an object or null"},
  };
  for (const auto& [text, error] : cases) {
    const auto call = read_page_message(message(text));
    ASSERT_FALSE(call) << text;
    EXPECT_EQ(call.error(), error) << text;
  }
  // The rest of this text is the JSON library's own wording, so the test looks for a fragment and
  // not the whole.
  const auto not_json = read_page_message(message("{"));
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().find("parse error"), std::string::npos) << not_json.error();
}

// The script text may end up inside HTML, where `</script>` or `<!--` would end or change the
// element, and older JavaScript engines treat U+2028 and U+2029 as line ends inside a string. A
// lone \xFF is not valid UTF-8. All must leave the script as escapes or replacements. The id shows
// the outcome: failure calls back 20, success 10.
TEST(PageMessage, ScriptsEmbedValuesSafely) {
  const std::string hostile = "</script><!-- \xE2\x80\xA8 \xE2\x80\xA9 \" \\ \xFF";
  const auto script = answer_script(CallAnswer::failure(nlohmann::json(hostile)), 10, 20);
  EXPECT_TRUE(script.starts_with("window.__CORVANE_INTERNALS__.runCallback(20, \"")) << script;
  for (const char* forbidden : {"<", ">", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xFF"})
    EXPECT_EQ(script.find(forbidden), std::string::npos) << script;
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
  EXPECT_NE(script.find("\\u003c/script\\u003e"), std::string::npos);

  EXPECT_EQ(answer_script(CallAnswer::success(nlohmann::json(nullptr)), 10, 20),
            "window.__CORVANE_INTERNALS__.runCallback(10, null);");
  // Script source has no literal for raw bytes, so they travel as an array of numbers.
  EXPECT_EQ(answer_script(CallAnswer::success(Bytes{1, 255}), 10, 20),
            "window.__CORVANE_INTERNALS__.runCallback(10, [1,255]);");
  EXPECT_EQ(console_error_script("bad </x>"), "console.error(\"bad \\u003c/x\\u003e\");");
}

}  // namespace
}  // namespace corvane::bridge

namespace corvane::bridge {
namespace {

// Payload and key are pasted in unescaped, so the caller can pass broken or very deep JSON, but a
// key containing a quote would break the message around it.
std::string envelope(const std::string& payload, const std::string& key = "k") {
  return R"({"cmd":"attention","callback":1,"error":2,"payload":)" + payload + R"(,"invokeKey":")" + key +
         "\"}";
}

// The arguments may nest as deep as on the request route; the message's own object is extra.
TEST(PageMessage, LimitsThatGuardPageInput) {
  // When a message is both too deep and too long, length is reported: 100,000 levels make 200,000
  // brackets, far over 65536, while 30,000 levels make 60,000 and reach the depth check.
  const std::string too_deep = "JSON nesting is deeper than 128 levels";
  const std::string too_large = "invalid IPC message: larger than 65536 bytes";
  // Trailing spaces are legal JSON, so this message fills the cap to the last byte and still reads
  // as a call. One more space tips it over.
  std::string padded_to_cap = envelope("{}");
  padded_to_cap.resize(base::kMaxPageCallBytes, ' ');
  const struct {
    std::string what;
    std::string text;
    bool over_limit;
    std::string error;  // empty: read as a call
  } cases[] = {
      {"128 levels", envelope(std::string(128, '[') + std::string(128, ']')), false, ""},
      {"129 levels", envelope(std::string(129, '[') + std::string(129, ']')), false, too_deep},
      {"30,000 levels (within the cap)", envelope(std::string(30'000, '[') + std::string(30'000, ']')), false,
       too_deep},
      {"100,000 levels (longer than the cap)",
       envelope(std::string(100'000, '[') + std::string(100'000, ']')), false, too_large},
      {"exactly the cap", padded_to_cap, false, ""},
      {"one byte over the cap", padded_to_cap + " ", false, too_large},
      {"cut short by the shell", envelope("{}"), true, too_large},
  };
  for (const auto& c : cases) {
    auto m = message(c.text);
    m.over_limit = c.over_limit;
    const auto call = read_page_message(m);
    if (c.error.empty()) {
      EXPECT_TRUE(call) << c.what << ": " << (call ? "" : call.error());
    } else {
      EXPECT_FALSE(call) << c.what;
      if (call) continue;  // every row is reported, not only the first to fail
      EXPECT_EQ(call.error(), c.error) << c.what;
    }
  }
}

// The key counts only as a string directly in the outer object. Nested ones are passed over, the
// first of two wins, and a number or an outer array gives no key.
TEST(PageMessage, InvokeKeyIsFoundWithoutReadingTheArguments) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {envelope("{}", "abc"), "abc"},
      {R"({"invokeKey":"first","payload":{"invokeKey":"inner"},"invokeKey":"second"})", "first"},
      {R"({"payload":{"invokeKey":"inner"}})", std::nullopt},
      {R"({"invokeKey":7})", std::nullopt},
      {R"(["invokeKey","abc"])", std::nullopt},
      // Found before the broken part: the scan stops at the key.
      {R"({"invokeKey":"abc","payload":)" + std::string(100'000, '['), "abc"},
      {"{", std::nullopt},
  };
  // One row holds over 100,000 characters, hence the shortened failure text.
  for (const auto& [text, key] : cases) EXPECT_EQ(peek_message_invoke_key(text), key) << text.substr(0, 80);
}

TEST(PageMessage, BridgeRefusesAWrongKeyUnreadAndAnOverlongMessageWithAConsoleError) {
  std::vector<std::string> lines;
  Bridge bridge("KEYKEYKEYKEYKEYKEYKE", PermissionTable{},
                [&](std::string_view l) { lines.emplace_back(l); });
  // 200 levels exceed the limit of 128, so reading the arguments would show up as a nesting error.
  // With the wrong key no script appears, which proves the refusal came first. An overlong message
  // gets its console error even with a wrong key, and no diagnostic line.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const struct {
    std::string what;
    std::string text;
    bool over_limit;
    std::vector<std::string> scripts;
    std::size_t diagnostics;
  } cases[] = {
      {"wrong key, arguments too deep", envelope(deep, "KEYKEYKEYKEYKEYKEYKX"), false, {}, 1},
      {"right key, arguments too deep",
       envelope(deep, "KEYKEYKEYKEYKEYKEYKE"),
       false,
       {console_error_script("JSON nesting is deeper than 128 levels")},
       0},
      {"over the cap, whatever the key",
       envelope("{}", "KEYKEYKEYKEYKEYKEYKX"),
       true,
       {console_error_script("invalid IPC message: larger than 65536 bytes")},
       0},
  };
  for (const auto& c : cases) {
    // The bridge's sink appends to this one vector for all rows, so it is emptied to make the
    // count belong to the current row.
    lines.clear();
    auto m = message(c.text);
    m.over_limit = c.over_limit;
    std::vector<std::string> scripts;
    bridge.handle_page_message(m, [&](std::string s) { scripts.push_back(std::move(s)); });
    EXPECT_EQ(scripts, c.scripts) << c.what;
    EXPECT_EQ(lines.size(), c.diagnostics) << c.what;
  }
}

}  // namespace
}  // namespace corvane::bridge
