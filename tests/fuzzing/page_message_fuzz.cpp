// Fuzzes the page-message route as the bridge runs it: the text as a message from a portal
// page, through the key scan, the message reader and the dispatch. Oracles: a message whose
// top-level key is wrong is never answered and writes one diagnostic line; an unreadable one
// gets exactly its reader's error on the page's console; every script run in the page keeps
// what it embeds inside its string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/page_message.h"

namespace {

using namespace corvane;

constexpr std::string_view kKey = "HelloWorldHelloWorld";

std::size_t g_diagnostics = 0;

bridge::Bridge& fuzz_bridge() {
  static bridge::Bridge* b = [] {
    auto* made = new bridge::Bridge(std::string(kKey), bridge::PermissionTable::for_application().value(),
                                    [](std::string_view) { ++g_diagnostics; });
    made->register_command("attention", [](const bridge::CallContext&, const bridge::Arguments& args) {
      auto count = args.required("count");
      if (!count) return bridge::CommandResult(std::unexpected(nlohmann::json(count.error())));
      return bridge::CommandResult(count->value);
    });
    return made;
  }();
  return *b;
}

[[noreturn]] void finding() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  base::PageMessage message{"main", "https://localhost:8443/feed", text};

  std::vector<std::string> scripts;
  g_diagnostics = 0;
  fuzz_bridge().handle_page_message(message,
                                    [&](std::string script) { scripts.push_back(std::move(script)); });

  for (const auto& script : scripts)
    if (script.find('<') != std::string::npos || script.find('\n') != std::string::npos) finding();
  if (scripts.size() > 1 || g_diagnostics > 1) finding();

  if (size > base::kMaxPageCallBytes) {
    const auto expected = bridge::console_error_script("invalid IPC message: larger than 65536 bytes");
    if (scripts != std::vector<std::string>{expected} || g_diagnostics != 0) finding();
    return 0;
  }
  const auto key = bridge::peek_message_invoke_key(text);
  if (key && *key != kKey) {
    if (!scripts.empty() || g_diagnostics != 1) finding();
    return 0;
  }
  const auto call = bridge::read_page_message(message);
  if (!call) {
    if (scripts != std::vector<std::string>{bridge::console_error_script(call.error())}) finding();
    return 0;
  }
  // A readable message is answered once, or (its last key differing) not at all.
  if (call->invoke_key == kKey) {
    if (scripts.size() != 1 || g_diagnostics != 0) finding();
  } else if (!scripts.empty() || g_diagnostics != 1) {
    finding();
  }
  return 0;
}
