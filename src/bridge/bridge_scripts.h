#pragma once
// The scripts injected into the top-level document of every page, at document start, in
// this order: application flag + internal object + message port; call machinery (with the
// invoke key built in); the Notification replacement; the global bridge object.
//
// Page-facing names:
//   window.__CORVANE__            read-only true
//   window.__CORVANE_INTERNALS__  frozen: metadata {currentWindow, currentWebview}, invoke,
//                                 transformCallback, unregisterCallback, runCallback
//                                 setDocumentToken, takeCallSender (taken by the call machinery
//                                 before any page script; null to every later caller)
//   window.__CORVANE_IPC__        frozen: postMessage(text) to the "corvane" message handler,
//                                 sent as {document: token, text} once the token has come
//   window.corvane                frozen: core, event, app, window, webview, path, image, menu,
//                                 tray, dpi, autostart, deepLink, notification, opener,
//                                 updater, windowState
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bridge {

inline constexpr std::string_view kAppFlagGlobal = "__CORVANE__";
inline constexpr std::string_view kInternalsGlobal = "__CORVANE_INTERNALS__";
inline constexpr std::string_view kMessagePortGlobal = "__CORVANE_IPC__";
inline constexpr std::string_view kBridgeGlobal = "corvane";
// A page object with a method of this name is replaced by its result when sent to the app.
inline constexpr std::string_view kSerializeHook = "__CORVANE_TO_IPC__";

std::vector<std::string> bridge_scripts(std::string_view invoke_key, std::string_view window_label,
                                        std::string_view webview_label);

// The script a shell runs in each committed top-level document to hand it its token.
std::string document_token_script(const std::string& token);

}  // namespace corvane::bridge
