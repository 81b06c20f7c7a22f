/*
 * Exercises the route on which a call arrives as a scheme request, with the command in the path,
 * ids and key in headers and the arguments in the body. read_call_request returns either a call or
 * a finished response to send back, and answer_response turns a command's result into such a
 * response. Most tests start from one valid request and spoil part of it. The last one sends
 * requests through a Bridge, which must settle the invoke key before the body is read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bridge/bridge.h"
#include "bridge/bridge_texts.h"
#include "bridge/request_route.h"

namespace corvane::bridge {
namespace {

// The starting point for the tests below, which depend on it being accepted as it stands: a
// refusal can then be blamed on the change a test made. Header names are lower case, and
// 4294967295 is the largest id that fits in 32 bits.
base::SchemeRequest valid_request() {
  base::SchemeRequest r;
  r.method = "POST";
  r.uri = "corvane-ipc://localhost/attention";
  r.headers = {{"content-type", "application/json"},
               {"corvane-invoke-key", "KEYKEYKEYKEYKEYKEYKE"},
               {"origin", "https://localhost:8443"},
               {"corvane-callback", "12"},
               {"corvane-error", "4294967295"}};
  const std::string body = R"({"count":3})";
  r.body.assign(body.begin(), body.end());
  r.window_label = "main";
  return r;
}

std::string body_text(const base::SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Names are compared exactly, case included. A missing header gives nullopt, which equals no text,
// so a check against a value fails cleanly instead of reading something that is not there.
std::optional<std::string> header(const base::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

// The page's origin differs from that of the scheme it calls, so without the first header the
// browser would keep the response from the script. Response headers of the route's own are hidden
// from scripts unless named in the second, and the page needs Corvane-Outcome to tell success from
// failure.
void expect_cors(const base::SchemeResponse& r) {
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(r, "Access-Control-Expose-Headers"), "Corvane-Outcome");
}

TEST(RequestRoute, ReadsAValidCall) {
  auto r = valid_request();
  // An extra header is handed on with the call, while those the route itself reads (content type,
  // key, origin and both ids) are left out, as the exact comparison at the end shows.
  r.headers["x-extra"] = "1";
  const auto call = read_call_request(r);
  ASSERT_TRUE(call) << body_text(call.error());
  EXPECT_EQ(call->command, "attention");
  EXPECT_EQ(call->callback, 12u);
  EXPECT_EQ(call->error, 4294967295u);
  EXPECT_EQ(call->invoke_key, "KEYKEYKEYKEYKEYKEYKE");
  EXPECT_EQ(call->caller_address, "https://localhost:8443");
  EXPECT_EQ(call->window_label, "main");
  // The request carries a window label and no webview label, so the one serves as both.
  EXPECT_EQ(call->webview_label, "main");
  const auto& doc = std::get<JsonDocument>(call->payload);
  EXPECT_EQ(doc.value, nlohmann::json({{"count", 3}}));
  EXPECT_EQ(call->headers, (std::vector<std::pair<std::string, std::string>>{{"x-extra", "1"}}));
}

// Query and fragment are cut off before decoding, and %2F becomes a plain slash within the
// command. The byte %FF is not valid UTF-8 and turns into U+FFFD, the replacement character. An
// empty path is still a readable call, with an empty command.
TEST(RequestRoute, CommandIsThePercentDecodedPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"corvane-ipc://localhost/plugin%3Aevent%7Clisten", "plugin:event|listen"},
      {"corvane-ipc://localhost/attention?x=1#y", "attention"},
      {"corvane-ipc://localhost/", ""},
      {"corvane-ipc://localhost", ""},
      {"corvane-ipc://localhost/a%2Fb", "a/b"},
      {"corvane-ipc://localhost/%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& [uri, command] : cases) {
    auto r = valid_request();
    r.uri = uri;
    const auto call = read_call_request(r);
    ASSERT_TRUE(call) << uri;
    EXPECT_EQ(call->command, command) << uri;
  }
}

// A preflight comes back through the error branch even though its status is 200, because that
// branch means "send this response, there is no call to run". Browsers send preflights without the
// page's custom headers, so it must be answered before key, origin or ids are looked for; clearing
// the headers checks that.
TEST(RequestRoute, OptionsIsAnsweredWithCorsAndNoBody) {
  auto r = valid_request();
  r.method = "OPTIONS";
  r.headers.clear();
  const auto call = read_call_request(r);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().status, 200);
  EXPECT_TRUE(call.error().body.empty());
  EXPECT_EQ(header(call.error(), "Access-Control-Allow-Headers"), "*");
  expect_cors(call.error());
}

// `change` spoils a fresh valid request, and `status` and `text` are the answer expected for it.
struct Refusal {
  const char* what;
  std::function<void(base::SchemeRequest&)> change;
  int status;
  std::string text;
};

// Some rows break two things at once to pin the order of the checks, since the first failure
// decides the text: method before web view, web view before headers, content type syntax before
// the key, origin before the ids, callback id before error id. A well-formed but unsupported
// content type has its own text, which repeats the header value with its parameters.
TEST(RequestRoute, EachFailingCheckAnswersItsText) {
  const Refusal cases[] = {
      {"GET", [](auto& r) { r.method = "GET"; }, 405, "only POST and OPTIONS are allowed"},
      {"method checked first",
       [](auto& r) {
         r.method = "PUT";
         r.webview_alive = false;
       },
       405, "only POST and OPTIONS are allowed"},
      {"web view gone",
       [](auto& r) {
         // Without any headers the later checks would fail too, so this text proves that the web
         // view is checked ahead of them.
         r.webview_alive = false;
         r.headers.clear();
       },
       500, "failed to acquire webview reference"},
      {"bad content type", [](auto& r) { r.headers["content-type"] = "json"; }, 500, "unknown content type"},
      {"bad content type before key",
       [](auto& r) {
         // Two slashes do not make a media type, so this fails as syntax, unlike text/plain, which
         // parses but is not implemented.
         r.headers["content-type"] = "a/b/c";
         r.headers.erase("corvane-invoke-key");
       },
       500, "unknown content type"},
      {"no key", [](auto& r) { r.headers.erase("corvane-invoke-key"); }, 500,
       "missing Corvane-Invoke-Key header"},
      {"key not text", [](auto& r) { r.headers["corvane-invoke-key"] = "k\xC3\xA9y"; }, 500,
       "Corvane-Invoke-Key header value must be a string"},
      {"no origin", [](auto& r) { r.headers.erase("origin"); }, 500, "missing Origin header"},
      {"origin not text", [](auto& r) { r.headers["origin"] = "https://h\x01"; }, 500,
       "Origin header value must be a string"},
      {"origin null", [](auto& r) { r.headers["origin"] = "null"; }, 500, "Origin header is not a valid URL"},
      {"origin before ids",
       [](auto& r) {
         r.headers.erase("origin");
         r.headers.erase("corvane-callback");
       },
       500, "missing Origin header"},
      {"no callback", [](auto& r) { r.headers.erase("corvane-callback"); }, 500,
       "missing Corvane-Callback header"},
      {"callback not text", [](auto& r) { r.headers["corvane-callback"] = "1\x7f"; }, 500,
       "Corvane-Callback header value must be a string"},
      {"callback not numeric", [](auto& r) { r.headers["corvane-callback"] = "12a"; }, 500,
       "Corvane-Callback header value must be a numeric string"},
      {"callback negative", [](auto& r) { r.headers["corvane-callback"] = "-1"; }, 500,
       "Corvane-Callback header value must be a numeric string"},
      {"callback empty", [](auto& r) { r.headers["corvane-callback"] = ""; }, 500,
       "Corvane-Callback header value must be a numeric string"},
      {"callback beyond 32 bits", [](auto& r) { r.headers["corvane-callback"] = "4294967296"; }, 500,
       "Corvane-Callback header value must be a numeric string"},
      {"callback before error",
       [](auto& r) {
         r.headers.erase("corvane-callback");
         r.headers.erase("corvane-error");
       },
       500, "missing Corvane-Callback header"},
      {"no error id", [](auto& r) { r.headers.erase("corvane-error"); }, 500, "missing Corvane-Error header"},
      {"error id not text", [](auto& r) { r.headers["corvane-error"] = "\xFF"; }, 500,
       "Corvane-Error header value must be a string"},
      {"error id not numeric", [](auto& r) { r.headers["corvane-error"] = "1.5"; }, 500,
       "Corvane-Error header value must be a numeric string"},
      {"other content type", [](auto& r) { r.headers["content-type"] = "text/plain"; }, 500,
       "content type text/plain is not implemented"},
      {"other content type with parameters",
       [](auto& r) { r.headers["content-type"] = "text/html; charset=utf-8"; }, 500,
       "content type text/html; charset=utf-8 is not implemented"},
  };
  for (const auto& c : cases) {
    auto r = valid_request();
    // The request is built anew for each row, so one row's damage does not carry over to the next.
    c.change(r);
    const auto call = read_call_request(r);
    ASSERT_FALSE(call) << c.what;
    EXPECT_EQ(call.error().status, c.status) << c.what;
    EXPECT_EQ(body_text(call.error()), c.text) << c.what;
    EXPECT_EQ(call.error().content_type, "text/plain") << c.what;
    expect_cors(call.error());
  }
}

// The answer passes on the JSON library's own message. The test gets the expected text by parsing
// the same body with that library, so it does not depend on the wording of a particular release.
TEST(RequestRoute, JsonParseErrorAnswersTheReadersMessage) {
  auto r = valid_request();
  const std::string body = R"({"count":)";
  r.body.assign(body.begin(), body.end());
  const auto call = read_call_request(r);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().status, 500);
  std::string expected;
  try {
    const auto parsed = nlohmann::json::parse(body);
    // If the body ever parsed, `expected` would stay empty and the comparison below would mislead,
    // so this reports the real cause.
    ADD_FAILURE() << "the body parsed: " << parsed;
  } catch (const nlohmann::json::parse_error& e) {
    expected = e.what();
  }
  EXPECT_EQ(body_text(call.error()), expected);
}

TEST(RequestRoute, BodyByContentType) {
  {
    auto r = valid_request();
    // An empty body declared as JSON is not a parse error but means no arguments, and reads as
    // `{}`.
    r.body.clear();
    const auto call = read_call_request(r);
    ASSERT_TRUE(call);
    EXPECT_EQ(std::get<JsonDocument>(call->payload).value, nlohmann::json::object());
  }
  {
    auto r = valid_request();
    // Media types ignore case and may carry quoted parameters, so this must still be taken as
    // JSON.
    r.headers["content-type"] = "Application/JSON; charset=\"utf-8\"";
    const auto call = read_call_request(r);
    ASSERT_TRUE(call);
    EXPECT_EQ(std::get<JsonDocument>(call->payload).value["count"], 3);
  }
  // A missing content type is treated like application/octet-stream: the body is kept as bytes and
  // not parsed. 0 and 255 show that it is not handled as text either.
  for (const bool absent : {true, false}) {
    auto r = valid_request();
    if (absent)
      r.headers.erase("content-type");
    else
      r.headers["content-type"] = "application/octet-stream";
    r.body = {0, 1, 255};
    const auto call = read_call_request(r);
    ASSERT_TRUE(call);
    EXPECT_EQ(std::get<Bytes>(call->payload), (Bytes{0, 1, 255}));
  }
  {
    auto r = valid_request();
    const std::string body = R"({"note":{"title":"a","title":"b"}})";
    r.body.assign(body.begin(), body.end());
    const auto call = read_call_request(r);
    ASSERT_TRUE(call);
    // A repeated key is found by its path, here `title` inside `note`, and not only at the top
    // level.
    EXPECT_TRUE(std::get<JsonDocument>(call->payload).is_duplicated({"note", "title"}));
  }
}

// A command that fails still answers with status 200; the failure is told by Corvane-Outcome.
// Status 500 on this route comes from requests that could not be read as a call.
TEST(RequestRoute, AnswersCarryOutcomeAndBody) {
  const auto ok = answer_response(CallAnswer::success(nlohmann::json(nullptr)));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(body_text(ok), "null");
  EXPECT_EQ(header(ok, "Corvane-Outcome"), "ok");
  expect_cors(ok);

  const auto error = answer_response(CallAnswer::failure(nlohmann::json("not allowed")));
  EXPECT_EQ(error.status, 200);
  EXPECT_EQ(body_text(error), "\"not allowed\"");
  EXPECT_EQ(header(error, "Corvane-Outcome"), "error");

  // Bytes go out unencoded under their own content type, whereas the script route has to spell
  // them out as an array of numbers.
  const auto raw = answer_response(CallAnswer::success(Bytes{1, 2}));
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  EXPECT_EQ(raw.body, (Bytes{1, 2}));

  // Invalid UTF-8 in a value is replaced, not thrown on.
  const auto bad = answer_response(CallAnswer::failure(nlohmann::json(std::string("a\xFF"))));
  EXPECT_EQ(body_text(bad), "\"a\xEF\xBF\xBD\"");
}

// The essence is trimmed and put in lower case. Parameters do not appear in it but must be well
// formed: a semicolon or an escaped quote inside a quoted value does not end it, while a parameter
// without `=`, an empty name, an open quote or a space in an unquoted value spoils the whole type.
TEST(MediaType, ParsesEssenceAndParameters) {
  EXPECT_EQ(media_type_essence("application/json"), "application/json");
  EXPECT_EQ(media_type_essence(" TEXT/Plain ;charset=utf-8"), "text/plain");
  EXPECT_EQ(media_type_essence("a/b; x=\"q;uo\\\"ted\"; y=z"), "a/b");
  for (const char* bad :
       {"", "json", "/json", "a/", "a/b/c", "a b/c", "a/b; x", "a/b; =1", "a/b; x=\"open", "a/b; x=1 2"})
    EXPECT_FALSE(media_type_essence(bad)) << bad;
}

}  // namespace
}  // namespace corvane::bridge

namespace corvane::bridge {
namespace {

// The outer object counts as the first level, so 128 levels are one object around 127 arrays.
// `levels` must be at least 1, because 0 - 1 would wrap around to a huge size.
std::string nested_count(std::size_t levels) {
  return R"({"count":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(RequestRoute, LimitsThatGuardPageInput) {
  // Length is judged before depth. 30,000 levels come to 60,008 bytes, which is under the cap of
  // 65536, so the nesting is reported; 100,000 levels come to 200,008 bytes and get 413 instead.
  const std::string too_deep = "JSON nesting is deeper than 128 levels";
  const std::string too_large = "the request body is larger than 65536 bytes";
  std::string padded_to_cap = R"({"count":3})";
  // Spaces after the JSON are legal, so the body stays readable while it fills the cap exactly.
  padded_to_cap.resize(base::kMaxPageCallBytes, ' ');
  const struct {
    std::string what;
    std::string body;
    bool over_limit;
    int status;  // 0: read as a call
    std::string text;
  } cases[] = {
      {"128 levels", nested_count(128), false, 0, ""},
      {"129 levels", nested_count(129), false, 500, too_deep},
      {"30,000 levels (within the cap)", nested_count(30'000), false, 500, too_deep},
      {"100,000 levels (longer than the cap)", nested_count(100'000), false, 413, too_large},
      {"exactly the cap", padded_to_cap, false, 0, ""},
      {"one byte over the cap", padded_to_cap + " ", false, 413, too_large},
      {"cut short by the shell", R"({"count":3})", true, 413, too_large},
  };
  for (const auto& c : cases) {
    auto r = valid_request();
    r.body.assign(c.body.begin(), c.body.end());
    // The flag alone must cause the refusal: the last row's body is short and valid JSON, but the
    // shell says it is only part of what was sent.
    r.over_limit = c.over_limit;
    const auto call = read_call_request(r);
    if (c.status == 0) {
      EXPECT_TRUE(call) << c.what << ": " << (call ? "" : body_text(call.error()));
      continue;
    }
    EXPECT_FALSE(call) << c.what;
    if (call) continue;  // every row is reported, not only the first to fail
    EXPECT_EQ(call.error().status, c.status) << c.what;
    EXPECT_EQ(body_text(call.error()), c.text) << c.what;
    expect_cors(call.error());
  }
}

// The bridge compares the invoke key before it reads the body: a caller without the key gets
// no answer whatever the body holds, and one diagnostic line.
TEST(RequestRoute, KeyIsComparedBeforeTheBodyIsRead) {
  // Declared before the bridge, whose sink holds a reference to it.
  std::vector<std::string> lines;
  Bridge bridge("KEYKEYKEYKEYKEYKEYKE", PermissionTable{},
                [&](std::string_view l) { lines.emplace_back(l); });
  // This body is both unclosed and 200 levels deep. With the right key the depth text comes back,
  // so the nesting limit strikes before the parser reaches the missing end.
  const std::string bad_json = "{\"count\":" + std::string(200, '[');
  const struct {
    std::string what;
    std::string key;
    std::string body;
    bool over_limit;
    std::string answer;  // empty: none
  } cases[] = {
      {"wrong key, body not JSON", "KEYKEYKEYKEYKEYKEYKX", bad_json, false, ""},
      {"wrong key, body over the cap", "KEYKEYKEYKEYKEYKEYKX", "{}", true, ""},
      {"right key, body not JSON", "KEYKEYKEYKEYKEYKEYKE", bad_json, false,
       "JSON nesting is deeper than 128 levels"},
      {"right key, body over the cap", "KEYKEYKEYKEYKEYKEYKE", "{}", true,
       "the request body is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    lines.clear();
    auto r = valid_request();
    r.headers["corvane-invoke-key"] = c.key;
    r.body.assign(c.body.begin(), c.body.end());
    r.over_limit = c.over_limit;
    std::vector<base::SchemeResponse> answers;
    bridge.handle_request(r, [&](base::SchemeResponse a) { answers.push_back(std::move(a)); });
    // Silence towards the page is paired with one line for the log. In the other branch the caller
    // has proved its key, so it gets the real reason and nothing is logged.
    if (c.answer.empty()) {
      EXPECT_TRUE(answers.empty()) << c.what;
      EXPECT_EQ(lines, std::vector<std::string>{std::string(texts::kInvokeKeyMismatch)}) << c.what;
    } else {
      ASSERT_EQ(answers.size(), 1u) << c.what;
      EXPECT_EQ(body_text(answers[0]), c.answer) << c.what;
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace corvane::bridge
