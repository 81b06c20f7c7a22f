#include <gtest/gtest.h>

#include <string>

#include "bridge/page_message.h"

namespace corvane::bridge {
namespace {

shell::PageMessage message(std::string text) {
  return shell::PageMessage{"main", "https://localhost:8443/feed", std::move(text)};
}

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

TEST(PageMessage, MissingPayloadIsTheEmptyObject) {
  const auto call = read_page_message(message(R"({"cmd":"x","callback":1,"error":2,"invokeKey":"k"})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<JsonDocument>(call->payload).value, nlohmann::json::object());
}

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
  const auto not_json = read_page_message(message("{"));
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().find("parse error"), std::string::npos) << not_json.error();
}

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
  EXPECT_EQ(answer_script(CallAnswer::success(Bytes{1, 255}), 10, 20),
            "window.__CORVANE_INTERNALS__.runCallback(10, [1,255]);");
  EXPECT_EQ(console_error_script("bad </x>"), "console.error(\"bad \\u003c/x\\u003e\");");
}

}  // namespace
}  // namespace corvane::bridge
