/*
 * Injects a focus watcher into each frame's document and waits for its first message on a private
 * channel. That message runs a one-shot handler, which enables spell checking on the web context
 * and then takes down the script, the channel and itself. What the handler needs travels in one
 * heap record owned by the signal connection. If the channel cannot be registered, spell checking
 * is enabled at once.
 */
#include "shell/linux/spell_check_start.h"

#include "shell/linux/gobject_ptr.h"
#include "shell/startup_trace.h"

namespace corvane::shell::linux_backend {

namespace {

constexpr const char* kWorld = "corvane-spell-check";
constexpr const char* kChannel = "corvaneFirstEdit";
// The part after "::" must equal kChannel, and kFirstEditScript posts to that same name; if one
// differs, the message never reaches on_first_edit.
constexpr const char* kSignal = "script-message-received::corvaneFirstEdit";

// Capturing, so a page that stops the event's propagation still reports; the event's own
// target inside shadow trees. One message per document at most.
constexpr const char* kFirstEditScript = R"JS((() => {
  const port = window.webkit.messageHandlers.corvaneFirstEdit;
  const typable = /^(|text|search|email|url|tel)$/;
  const editable = (node) => !!node && (node.isContentEditable === true || node.localName === "textarea" ||
    (node.localName === "input" && typable.test(node.type)));
  const onFocus = (event) => {
    const path = event.composedPath();
    if (!editable(path.length ? path[0] : event.target)) return;
    document.removeEventListener("focusin", onFocus, true);
    port.postMessage("");
  };
  document.addEventListener("focusin", onFocus, true);
})();)JS";

using UserScriptPtr = RefPtr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;

// Owned by the signal connection: free_pending deletes it when the handler is disconnected or the
// content manager is destroyed, so a window where nobody types leaks nothing.
struct PendingSpellCheck {
  GObjectPtr<WebKitWebContext> context;
  UserScriptPtr script;
  std::vector<std::string> languages;
  // Filled in only after connecting, since the id does not exist earlier; on_first_edit needs it
  // to disconnect itself.
  gulong handler = 0;
};

void apply(WebKitWebContext* context, const std::vector<std::string>& languages) {
  std::vector<const char*> names;
  for (const std::string& language : languages) names.push_back(language.c_str());
  // WebKit takes a null-terminated array: two languages give three pointers. They point into
  // `languages`, which must outlive the call.
  names.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, names.data());
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  trace_startup("spell-check-on");
}

void on_first_edit(WebKitUserContentManager* content, WebKitJavascriptResult*, gpointer data) {
  auto* pending = static_cast<PendingSpellCheck*>(data);
  apply(pending->context.get(), pending->languages);
  // Later documents need no watcher; messages already on their way find no handler.
  webkit_user_content_manager_remove_script(content, pending->script.get());
  // Name and world must both match the registration, or the channel stays open.
  webkit_user_content_manager_unregister_script_message_handler_in_world(content, kChannel, kWorld);
  // Frees `pending`.
  g_signal_handler_disconnect(content, pending->handler);
}

void free_pending(gpointer data, GClosure*) { delete static_cast<PendingSpellCheck*>(data); }

}  // namespace

void start_spell_checking_at_first_edit(WebKitWebContext* context, WebKitUserContentManager* content,
                                        std::vector<std::string> languages) {
  if (languages.empty()) return;
  auto script = UserScriptPtr::adopt(webkit_user_script_new_for_world(
      kFirstEditScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kWorld, nullptr, nullptr));
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, kChannel, kWorld)) {
    // Without its channel nothing would ever turn it on: on now, as before the first page.
    apply(context, languages);
    return;
  }
  webkit_user_content_manager_add_script(content, script.get());
  // The script reference is kept because removal needs the very object that was added.
  auto* pending = new PendingSpellCheck{GObjectPtr<WebKitWebContext>::retain(context), std::move(script),
                                        std::move(languages)};
  pending->handler = g_signal_connect_data(content, kSignal, G_CALLBACK(on_first_edit), pending, free_pending,
                                           GConnectFlags{});
}

}  // namespace corvane::shell::linux_backend
