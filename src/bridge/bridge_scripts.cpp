/*
 * Produces the JavaScript that is run in pages, by filling constant script templates with values
 * known at run time. Every value goes through js_string first, so it lands in the script as a
 * quoted literal and not as raw code. The token script is built separately, because it finds the
 * internal object through its global name at the moment it runs.
 */
#include "bridge/bridge_scripts.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/bridge_texts.h"
#include "bridge/script_json.h"
#include "bridge/script_sources.h"
#include "config/configuration.h"

namespace corvane::bridge {
namespace {

// The search resumes behind the inserted value, so a value that contains its own marker cannot
// loop. The marker must not be empty, or find would match without end.
void replace_all(std::string& text, std::string_view marker, std::string_view value) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
}

std::string js_string(std::string_view text) { return script_json(nlohmann::json(std::string(text))); }

}  // namespace

std::vector<std::string> bridge_scripts(std::string_view invoke_key, std::string_view window_label,
                                        std::string_view webview_label) {
  // The markers include their single quotes because the literal brings its own: '@WINDOW@' becomes
  // "main" for a window of that label. The closing @' also keeps '@KEY@' from matching inside
  // '@KEY_HEADER@'.
  const std::pair<std::string_view, std::string> values[] = {
      {"'@FLAG@'", js_string(kAppFlagGlobal)},
      {"'@INTERNALS@'", js_string(kInternalsGlobal)},
      {"'@PORT@'", js_string(kMessagePortGlobal)},
      {"'@GLOBAL@'", js_string(kBridgeGlobal)},
      {"'@HANDLER@'", js_string(config::kPageMessageHandler)},
      {"'@HOOK@'", js_string(kSerializeHook)},
      {"'@WINDOW@'", js_string(window_label)},
      {"'@WEBVIEW@'", js_string(webview_label)},
      {"'@CALL_BASE@'", js_string(std::string(config::kCallScheme) + "://localhost/")},
      {"'@KEY_HEADER@'", js_string(texts::kInvokeKeyHeader)},
      {"'@CALLBACK_HEADER@'", js_string(texts::kCallbackHeader)},
      {"'@ERROR_HEADER@'", js_string(texts::kErrorHeader)},
      {"'@OUTCOME_HEADER@'", js_string(texts::kOutcomeHeader)},
      {"'@KEY@'", js_string(invoke_key)},
  };
  std::vector<std::string> scripts;
  for (const std::string_view source :
       {script_sources::base, script_sources::call, script_sources::notification, script_sources::global}) {
    std::string script(source);
    for (const auto& [marker, value] : values) replace_all(script, marker, value);
    scripts.push_back(std::move(script));
  }
  return scripts;
}

// The tries run from 0 to 200 with 25 ms between them, so the script gives up silently after about
// 5 seconds.
std::string document_token_script(const std::string& token) {
  // Runs in the committed document, possibly before the injected scripts have made the
  // internal object: look again for a few seconds.
  return "(function hand(tries) { var i = window[" + js_string(kInternalsGlobal) +
         "]; if (i && typeof i.setDocumentToken === 'function') i.setDocumentToken(" + js_string(token) +
         "); else if (tries < 200) setTimeout(function () { hand(tries + 1); }, 25); })(0);";
}

}  // namespace corvane::bridge
