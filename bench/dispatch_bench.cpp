// The call dispatch path for one `attention` call: invoke-key comparison, caller
// classification, permission lookup, command lookup and argument reading (the command's
// effects on the shell are left out), and the same behind the request route.
#include <benchmark/benchmark.h>

#include <string>

#include "bridge/dispatch.h"
#include "bridge/request_route.h"
#include "config/configuration.h"
#include "portal/attention_arguments.h"

namespace {

using namespace corvane;

const std::string kKey = "HelloWorldHelloWorld";

bridge::Dispatcher make_dispatcher() {
  bridge::Dispatcher d(kKey, bridge::PermissionTable::for_application().value(), [](std::string_view) {});
  d.register_command("attention",
                     [](const bridge::CallContext&, const bridge::Arguments& args) -> bridge::CommandResult {
                       auto read = portal::read_attention_arguments(args);
                       if (!read) return std::unexpected(nlohmann::json(read.error()));
                       benchmark::DoNotOptimize(read->count);
                       return nlohmann::json(nullptr);
                     });
  return d;
}

bridge::IncomingCall attention_call(const std::string& origin) {
  bridge::IncomingCall call;
  call.command = "attention";
  call.payload =
      bridge::parse_json_document(R"({"count":3,"note":{"title":"New alert","body":"Case 7"}})").value();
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
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DispatchAttention);

void BM_DispatchRefusedByAcl(benchmark::State& state) {
  const auto dispatcher = make_dispatcher();
  const auto call = attention_call("corvane-app://localhost");
  for (auto _ : state) {
    auto answer = dispatcher.dispatch(call);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DispatchRefusedByAcl);

void BM_RequestRouteAttention(benchmark::State& state) {
  const auto dispatcher = make_dispatcher();
  shell::SchemeRequest request;
  request.method = "POST";
  request.uri = "corvane-ipc://localhost/attention";
  request.window_label = "main";
  request.headers = {{"content-type", "application/json"},
                     {"corvane-invoke-key", kKey},
                     {"origin", std::string(config::kPortalOrigin)},
                     {"corvane-callback", "3141592653"},
                     {"corvane-error", "2718281828"}};
  const std::string body = R"({"count":3,"note":{"title":"New alert","body":"Case 7"}})";
  request.body.assign(body.begin(), body.end());
  for (auto _ : state) {
    auto call = bridge::read_call_request(request);
    auto answer = dispatcher.dispatch(*call);
    auto response = bridge::answer_response(*answer);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_RequestRouteAttention);

}  // namespace
