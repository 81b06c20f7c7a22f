// The bridge's worst cases for one page call: a body of the largest size the routes take
// (64 KiB), shaped to be as expensive as possible for the JSON reader, handled whole by the
// bridge (request checks, key comparison, reading, dispatch to `attention`'s argument reader).
//
// Target: each shape is handled in under 5 ms.
//
//   long_name_many_values  one member name of half the body holding values in the rest (the
//                          shape that once copied the name for every value)
//   duplicate_long_names   the same long name written again and again in one object
//   deep_everywhere        nests to the 128-level limit, one after another
//   many_small_members     thousands of short distinct names
//   too_large              one byte over the cap: refused unread
#include <benchmark/benchmark.h>

#include <string>

#include "bridge/bridge.h"
#include "config/configuration.h"
#include "shell/shell.h"
#include "support/page_call.h"

namespace {

using namespace corvane;

const std::string kKey = "HelloWorldHelloWorld";

std::string fill_to_cap(std::size_t cap, std::string head, const std::string& item, const std::string& sep,
                        const std::string& tail) {
  bool first = true;
  while (head.size() + sep.size() + item.size() + tail.size() <= cap) {
    if (!first) head += sep;
    head += item;
    first = false;
  }
  head += tail;
  head.resize(cap, ' ');
  return head;
}

// A body of exactly `cap` bytes (one more for the last shape).
std::string body_of(int shape, std::size_t cap) {
  switch (shape) {
    case 0:
      return fill_to_cap(cap, R"({"count":1,")" + std::string(cap / 2, 'k') + R"(":[)", "0", ",", "]}");
    case 1:
      return fill_to_cap(cap, R"({"count":1,"note":{)", "\"" + std::string(1000, 'd') + "\":0", ",", "}}");
    case 2:
      return fill_to_cap(cap, R"({"count":1,"x":[)", std::string(126, '[') + std::string(126, ']'), ",",
                         "]}");
    case 3: {
      std::string out = R"({"count":1)";
      for (int i = 0; out.size() + 16 < cap; ++i)
        out += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
      out += "}";
      out.resize(cap, ' ');
      return out;
    }
    default:
      return std::string(cap + 1, ' ');
  }
}

const char* kShapeNames[] = {"long_name_many_values", "duplicate_long_names", "deep_everywhere",
                             "many_small_members", "too_large"};

void BM_WorstCaseBody(benchmark::State& state) {
  bridge::Bridge bridge(kKey, bridge::PermissionTable::for_application().value(), [](std::string_view) {});
  bridge.register_command("attention", test::read_attention_only);
  const std::string body = body_of(static_cast<int>(state.range(0)), base::kMaxPageCallBytes);
  const auto request = test::page_call_request(kKey, "attention", body);
  state.SetLabel(kShapeNames[state.range(0)]);

  for (auto _ : state) {
    int answers = 0;
    bridge.handle_request(request, [&](base::SchemeResponse r) {
      benchmark::DoNotOptimize(r.status);
      ++answers;
    });
    if (answers != 1) state.SkipWithError("the call was not answered");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WorstCaseBody)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The same message-route shapes: the body inside the message's own object.
void BM_WorstCaseMessage(benchmark::State& state) {
  bridge::Bridge bridge(kKey, bridge::PermissionTable::for_application().value(), [](std::string_view) {});
  bridge.register_command("attention", test::read_attention_only);
  const std::string head =
      R"({"cmd":"attention","callback":1,"error":2,"invokeKey":")" + kKey + R"(","payload":)";
  // The whole message at the cap.
  const std::string payload =
      body_of(static_cast<int>(state.range(0)), base::kMaxPageCallBytes - head.size() - 1);
  const base::PageMessage message{"main", std::string(config::kPortalOrigin) + "/", head + payload + "}"};
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state) {
    int scripts = 0;
    bridge.handle_page_message(message, [&](std::string s) {
      benchmark::DoNotOptimize(s);
      ++scripts;
    });
    if (scripts != 1) state.SkipWithError("the message was not answered");
  }
}
BENCHMARK(BM_WorstCaseMessage)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
