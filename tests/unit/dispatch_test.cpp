/*
 * Checks how a page's call is let in, routed and answered. A call first has to carry the right
 * invoke key, then pass the permission table, and only then reaches a registered command or a
 * plugin service; the tests stop it at each stage and compare the exact text that comes back. A
 * wrong key gets no answer at all, only a log line, whereas later refusals are answered as
 * failures. Further tests cover name conversion, the event hub, and the Bridge, which feeds
 * requests and page messages into the same path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/dispatch.h"
#include "config/configuration.h"
#include "support/page_call.h"

namespace corvane::bridge {
namespace {

using nlohmann::json;

// Twenty characters long, so the tests can offer wrong keys of the same length.
const std::string kKey = "0123456789abcdefghij";

std::string portal(const std::string& path = "/") { return std::string(config::kPortalOrigin) + path; }

// The defaults describe a call that is let through: right key, portal address and the main window.
// Each test then changes just the part it is about.
IncomingCall call_of(std::string command, json args = json::object(), std::string address = portal()) {
  IncomingCall c;
  c.command = std::move(command);
  c.payload = JsonDocument{std::move(args), {}};
  c.callback = 1;
  c.error = 2;
  c.invoke_key = kKey;
  c.caller_address = std::move(address);
  c.window_label = "main";
  c.webview_label = "main";
  return c;
}

// A command shaped like `attention`: a required count and an optional note.
CommandResult counting_command(const CallContext&, const Arguments& args) {
  // A failed lookup is returned as an error holding its text, which the dispatcher passes on in a
  // failure answer.
  auto count = args.required("count");
  if (!count) return std::unexpected(json(count.error()));
  auto note = args.optional("note");
  if (!note) return std::unexpected(json(note.error()));
  // note is an optional inside a result: the outer layer was checked above, and the inner one is
  // empty when the key is missing or null. Writing "absent" makes that visible to the tests.
  return json{{"count", count->value}, {"note", note->has_value() ? (*note)->value : json("absent")}};
}

class DispatchTest : public ::testing::Test {
 protected:
  // Log lines are collected in lines_ instead of going to standard error.
  DispatchTest()
      : dispatcher_(kKey, PermissionTable::for_application().value(),
                    [this](std::string_view line) { lines_.emplace_back(line); }) {
    dispatcher_.register_command("attention", counting_command);
  }

  // For calls that must be answered. A missing answer fails the test and is replaced by a failure
  // value, so the caller can go on comparing.
  CallAnswer run(const IncomingCall& c) {
    auto answer = dispatcher_.dispatch(c);
    EXPECT_TRUE(answer);
    return answer ? *answer : CallAnswer::failure(json("no answer"));
  }

  static void expect_refused(const CallAnswer& a, const std::string& text) {
    EXPECT_FALSE(a.ok);
    // The value can also hold raw bytes; std::get throws if it does, which fails the test as well.
    EXPECT_EQ(std::get<json>(a.value), json(text));
  }

  Dispatcher dispatcher_;
  std::vector<std::string> lines_;
};

TEST_F(DispatchTest, AllowedCallRuns) {
  const auto a = run(call_of("attention", {{"count", 3}}));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(std::get<json>(a.value), (json{{"count", 3}, {"note", "absent"}}));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DispatchTest, WrongInvokeKeyIsNeverAnsweredAndLogsOneLineWithoutKeys) {
  // Tries an empty key, one that differs only in the case of its last letter, and one of another
  // length.
  for (const std::string wrong : {"", "0123456789abcdefghiJ", "something else entirely"}) {
    lines_.clear();
    auto c = call_of("attention", {{"count", 3}});
    c.invoke_key = wrong;
    EXPECT_FALSE(dispatcher_.dispatch(c));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].find(kKey), std::string::npos);
    // Searching for an empty string succeeds at position 0, so this check would fail for the empty
    // key.
    if (!wrong.empty()) {
      EXPECT_EQ(lines_[0].find(wrong), std::string::npos);
    }
    EXPECT_NE(lines_[0].find("invoke key did not match"), std::string::npos);
  }
}

TEST(DispatchStderr, MismatchLineGoesToStandardError) {
  // No log function is passed, so the default one is used.
  Dispatcher dispatcher(kKey, PermissionTable::for_application().value());
  auto c = call_of("attention", {{"count", 3}});
  c.invoke_key = "ZZZZZZZZZZZZZZZZZZZZ";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(dispatcher.dispatch(c));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "corvane-portal: refused a page call: the invoke key did not match\n");
}

TEST_F(DispatchTest, AclRefusalsNameTheCommandAsSent) {
  struct Case {
    IncomingCall call;
    std::string text;
  };
  auto other_window = call_of("attention", {{"count", 3}});
  // Key and address stay right; only the window differs from the one the permissions name.
  other_window.window_label = other_window.webview_label = "second";
  // A command that does not exist gets the same words as one that is not permitted, so the answer
  // does not tell a page which commands exist.
  const Case cases[] = {
      {call_of("attention", {{"count", 3}}, "corvane-app://localhost/index.html"),
       "Command attention not allowed by ACL"},
      {call_of("attention", {{"count", 3}}, "http://" + std::string(config::kPortalHost) + "/"),
       "Command attention not allowed by ACL"},
      {other_window, "Command attention not allowed by ACL"},
      {call_of("does_not_exist"), "Command does_not_exist not allowed by ACL"},
      {call_of("plugin:event|listen", {{"event", "updated"}}),
       "Command plugin:event|listen not allowed by ACL"},
      {call_of("plugin:notification|notify"), "Command plugin:notification|notify not allowed by ACL"},
      {call_of("plugin:nothing"), "Command plugin:nothing not allowed by ACL"},
  };
  for (const auto& c : cases) expect_refused(run(c.call), c.text);
}

TEST_F(DispatchTest, ArgumentErrors) {
  expect_refused(
      run(call_of("attention", json::object())),
      "invalid args `count` for command `attention`: command attention missing required key count");
  // An array has no keys, so its 3 is not taken as the count.
  expect_refused(
      run(call_of("attention", json::array({3}))),
      "invalid args `count` for command `attention`: command attention missing required key count");
  auto bytes = call_of("attention");
  // With raw bytes there are no keys to look up, and the message says so instead of calling the
  // key missing.
  bytes.payload = Bytes{1, 2, 3};
  expect_refused(
      run(bytes),
      "invalid args `count` for command `attention`: command attention expected a value for key count but "
      "the IPC call used a bytes payload");
  // Optional: missing and null are both absent.
  EXPECT_EQ(std::get<json>(run(call_of("attention", {{"count", 1}, {"note", nullptr}})).value)["note"],
            "absent");
  // A key written twice is refused rather than guessed at.
  auto twice = call_of("attention");
  // Has to start from text: a json object keeps one value per key, so call_of could not express
  // the duplicate.
  twice.payload = parse_json_document(R"({"count":1,"count":2})").value();
  expect_refused(run(twice), "invalid args `count` for command `attention`: duplicate field `count`");
}

TEST(Dispatch, GrantedButUnregisteredCommandIsNotFound) {
  Dispatcher dispatcher(kKey, PermissionTable::for_application().value(), [](std::string_view) {});
  // The permission check passes here, so the text comes from the later lookup among registered
  // commands.
  const auto a = dispatcher.dispatch(call_of("attention", {{"count", 1}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<json>(a->value), json("Command attention not found"));
}

TEST(Dispatch, ServiceRouting) {
  PermissionTable table = PermissionTable::for_application().value();
  Grant grant;
  grant.context.pattern = UrlPattern::compile(config::capability_pattern()).value();
  grant.window_patterns = {"main"};
  // All four names are granted, so the failures below come from routing and not from the
  // permission check.
  for (const char* command : {"plugin:missing|x", "plugin:svc|known", "plugin:svc|unknown", "plugin:svc"})
    table.allow(command, grant);
  Dispatcher dispatcher(kKey, std::move(table), [](std::string_view) {});
  dispatcher.register_service(
      "svc",
      [](std::string_view command, const CallContext& ctx, const Arguments&) -> std::optional<CommandResult> {
        // The service receives only the part after the bar, here "known", while the context keeps
        // the full name as sent.
        if (command == "known") return CommandResult(json(ctx.command));
        // An empty result means the service has no such command, and the dispatcher words the
        // answer.
        return std::nullopt;
      });
  const auto text = [&](const std::string& command) {
    const auto a = dispatcher.dispatch(call_of(command));
    return a ? std::get<json>(a->value) : json("no answer");
  };
  EXPECT_EQ(text("plugin:missing|x"), json("plugin missing not found"));
  EXPECT_EQ(text("plugin:svc|known"), json("plugin:svc|known"));
  EXPECT_EQ(text("plugin:svc|unknown"), json("Command unknown not found"));
  // Without a bar the command part is empty, which leaves two spaces in the text.
  EXPECT_EQ(text("plugin:svc"), json("Command  not found"));
  // The channel collector skips the permission check and goes to its service.
  EXPECT_EQ(text(std::string(kChannelFetchCommand)), json("plugin __corvane_channel__ not found"));
}

TEST(Dispatch, WithoutAnAppGroupApplicationCommandsAreNotChecked) {
  Dispatcher dispatcher(kKey, PermissionTable{}, [](std::string_view) {});
  dispatcher.register_command("free",
                              [](const CallContext&, const Arguments&) -> CommandResult { return json(1); });
  // Runs even from an address unrelated to the portal. The plugin call below is still refused, as
  // plugin commands need a grant in any case.
  const auto a = dispatcher.dispatch(call_of("free", json::object(), "https://anywhere.test/"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  const auto s = dispatcher.dispatch(call_of("plugin:x|y"));
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<json>(s->value), json("Command plugin:x|y not allowed by ACL"));
}

TEST(LowerCamelCase, ConvertsParameterNames) {
  EXPECT_EQ(lower_camel_case("count"), "count");
  EXPECT_EQ(lower_camel_case("start_url"), "startUrl");
  EXPECT_EQ(lower_camel_case("a_b_c"), "aBC");
  // A leading underscore is dropped without raising the next letter, while later ones raise it:
  // "a_b_c" becomes "aBC".
  EXPECT_EQ(lower_camel_case("_lead"), "lead");
}

TEST(Events, NamesAreCheckedAndListenersReached) {
  EventHub hub;
  std::vector<std::string> got;
  const auto id =
      hub.listen("updated", [&](const std::string& e, const std::string& p) { got.push_back(e + " " + p); });
  // Writes to the same list, so the comparison below also proves that a listener for another name
  // is not called.
  hub.listen("other", [&](const std::string& e, const std::string&) { got.push_back(e); });
  EXPECT_TRUE(hub.emit("updated", "\"0.2.0\""));
  EXPECT_EQ(got, std::vector<std::string>{"updated \"0.2.0\""});
  // Nobody listens to these names, yet emit returns true: the result tells whether name and
  // payload are valid, not whether anyone was reached.
  for (const char* good : {"a-b/c:d_e9", "deep-link://new-url"}) EXPECT_TRUE(hub.emit(good, "null")) << good;
  for (const char* bad : {"", "with space", "dot.ted", "é", "semi;colon"})
    EXPECT_FALSE(hub.emit(bad, "null")) << bad;
  // The name is fine here; the payload is refused because it is not valid JSON.
  EXPECT_FALSE(hub.emit("updated", "{not json"));
  hub.unlisten(id);
  got.clear();
  EXPECT_TRUE(hub.emit("updated", "1"));
  EXPECT_TRUE(got.empty());
}

// The facade: both routes end in the same dispatch and answer the way each route answers.
TEST(Bridge, RoutesAnswerOrStaySilent) {
  std::vector<std::string> lines;
  Bridge bridge(kKey, PermissionTable::for_application().value(),
                [&](std::string_view l) { lines.emplace_back(l); });
  bridge.register_command("attention", counting_command);

  auto request = test::page_call_request(kKey, "attention", R"({"count":3})", "7", "8");

  std::vector<base::SchemeResponse> responses;
  bridge.handle_request(request, [&](base::SchemeResponse r) { responses.push_back(std::move(r)); });
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(std::string(responses[0].body.begin(), responses[0].body.end()),
            R"({"count":3,"note":"absent"})");

  // The responder is not called for a wrong key, so the count of responses stays at one and only a
  // log line is added.
  request.headers["corvane-invoke-key"] = "wrong-key-wrong-key!";
  bridge.handle_request(request, [&](base::SchemeResponse r) { responses.push_back(std::move(r)); });
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_EQ(lines.size(), 1u);

  std::vector<std::string> scripts;
  const auto run = [&](std::string s) { scripts.push_back(std::move(s)); };
  // The empty payload lacks the count, so the answer goes to the error callback, 8, and not to 7.
  bridge.handle_page_message(
      {"main", portal("/x"),
       R"({"cmd":"attention","callback":7,"error":8,"payload":{},"invokeKey":")" + kKey + "\"}"},
      run);
  // Text that cannot be parsed yields no callback number to answer, so the error is sent to the
  // page's console.
  bridge.handle_page_message({"main", portal("/x"), "not json"}, run);
  bridge.handle_page_message(
      {"main", portal("/x"), R"({"cmd":"attention","callback":7,"error":8,"invokeKey":"nope"})"}, run);
  // Three messages give two scripts: the one with the wrong key produces none and adds the second
  // log line.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(
      scripts[0],
      "window.__CORVANE_INTERNALS__.runCallback(8, \"invalid args `count` for command `attention`: command "
      "attention missing required key count\");");
  // Only the start is compared, as the rest is the JSON library's own wording.
  EXPECT_TRUE(scripts[1].starts_with("console.error(\"[json.exception.parse_error.101]")) << scripts[1];
  EXPECT_EQ(lines.size(), 2u);

  const auto init = bridge.init_scripts("main");
  ASSERT_EQ(init.size(), 4u);
  // The key has to reach the page through the second script, so the order of the scripts matters
  // here.
  EXPECT_NE(init[1].find(kKey), std::string::npos);
}

}  // namespace
}  // namespace corvane::bridge
