// Fuzzes the request route's checks and the dispatch behind them, and the page-message route.
// Input: "METHOD\nURI\nName: value\n...\n\nBODY"; the same bytes are also posted as a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/page_message.h"
#include "bridge/request_route.h"

namespace {

using namespace corvane;

constexpr std::string_view kKey = "HelloWorldHelloWorld";

bridge::Bridge& fuzz_bridge() {
  static bridge::Bridge* b = [] {
    auto* made = new bridge::Bridge(std::string(kKey), bridge::PermissionTable::for_application().value(),
                                    [](std::string_view) {});
    made->register_command("attention", [](const bridge::CallContext&, const bridge::Arguments& args) {
      auto count = args.required("count");
      if (!count) return bridge::CommandResult(std::unexpected(nlohmann::json(count.error())));
      auto note = args.optional("note");
      if (!note) return bridge::CommandResult(std::unexpected(nlohmann::json(note.error())));
      return bridge::CommandResult(count->value);
    });
    return made;
  }();
  return *b;
}

std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return line;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;

  base::SchemeRequest request;
  request.method = std::string(next_line(rest));
  request.uri = std::string(next_line(rest));
  request.window_label = "main";
  while (!rest.empty()) {
    const auto line = next_line(rest);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers[lower(line.substr(0, colon))] = std::string(value);
  }
  request.body.assign(rest.begin(), rest.end());

  auto& b = fuzz_bridge();
  b.handle_request(request, [](base::SchemeResponse response) {
    // Every answer allows any origin; a dispatched one says how it went.
    bool cors = false;
    for (const auto& [name, value] : response.headers) cors = cors || name == "Access-Control-Allow-Origin";
    if (!cors) __builtin_trap();
  });
  b.handle_page_message({"main", "https://localhost:8443/", std::string(input)}, [](std::string script) {
    // Scripts run in the page: nothing may break out of the string it embeds.
    if (script.find('<') != std::string::npos || script.find('\n') != std::string::npos) __builtin_trap();
  });
  return 0;
}
