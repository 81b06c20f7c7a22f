// The call dispatch path for one `attention` call: invoke-key comparison, caller
// classification, permission lookup, command lookup and argument reading (the command's
// effects on the shell are left out), and the same behind the request route.
#include <benchmark/benchmark.h>

#include <string>

#include "bridge/dispatch.h"
#include "bridge/request_route.h"
#include "config/configuration.h"
#include "support/page_call.h"

namespace {

using namespace corvane;

// Times one call along three paths. The first two benchmarks hand a ready call straight to the
// dispatcher and differ only in the caller address. The third starts from a request, so each pass
// also turns it into a call and the answer into a response. Dispatcher and inputs are built before
// the loops and stay out of the timing.
const std::string kKey = "HelloWorldHelloWorld";

bridge::Dispatcher make_dispatcher() {
  bridge::Dispatcher d(kKey, bridge::PermissionTable::for_application().value(), [](std::string_view) {});
  d.register_command("attention", test::read_attention_only);
  return d;
}

bridge::IncomingCall attention_call(const std::string& origin) {
  bridge::IncomingCall call;
  call.command = "attention";
  call.payload =
      bridge::parse_json_document(R"({"count":3,"note":{"title":"New alert","body":"Case 7"}})").value();
  // The same key the dispatcher is built with, so a call gets past the key comparison to the later
  // steps.
  call.invoke_key = kKey;
  call.caller_address = origin;
  call.window_label = call.webview_label = "main";
  return call;
}

void BM_DispatchAttention(benchmark::State& state) {
  const auto dispatcher = make_dispatcher();
  const auto call = attention_call(std::string(config::kPortalOrigin));
  for (auto _ : state) {
    auto answer = dispatcher.dispatch(call);
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DispatchAttention);

void BM_DispatchRefusedByAcl(benchmark::State& state) {
  const auto dispatcher = make_dispatcher();
  // With all else as in BM_DispatchAttention, a gap between the two times comes from this address.
  const auto call = attention_call("corvane-app://localhost");
  for (auto _ : state) {
    auto answer = dispatcher.dispatch(call);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DispatchRefusedByAcl);

void BM_RequestRouteAttention(benchmark::State& state) {
  const auto dispatcher = make_dispatcher();
  const auto request = test::page_call_request(kKey, "attention",
                                               R"({"count":3,"note":{"title":"New alert","body":"Case 7"}})",
                                               "3141592653", "2718281828");
  for (auto _ : state) {
    // Read anew on each pass, while BM_DispatchAttention reuses a call whose payload was parsed
    // once.
    auto call = bridge::read_call_request(request);
    auto answer = dispatcher.dispatch(*call);
    auto response = bridge::answer_response(*answer);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_RequestRouteAttention);

}  // namespace
