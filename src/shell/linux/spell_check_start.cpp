#include "shell/linux/spell_check_start.h"

#include <string_view>

#include "config/configuration.h"
#include "shell/linux/gobject_ptr.h"
#include "shell/startup_trace.h"

namespace corvane::shell::linux_backend {

namespace {

struct PendingSpellCheck {
  GObjectPtr<WebKitWebContext> context;
  std::vector<std::string> languages;
  gulong handler = 0;
};

bool is_local_asset(const char* uri) {
  const std::string_view text = uri ? uri : "";
  const std::string prefix = std::string(config::kAssetScheme) + ":";
  return text.starts_with(prefix);
}

void apply(WebKitWebContext* context, const std::vector<std::string>& languages) {
  std::vector<const char*> names;
  for (const std::string& language : languages) names.push_back(language.c_str());
  names.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, names.data());
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  trace_startup("spell-check-on");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* pending = static_cast<PendingSpellCheck*>(data);
  if (event != WEBKIT_LOAD_FINISHED || is_local_asset(webkit_web_view_get_uri(view))) return;
  apply(pending->context.get(), pending->languages);
  // Frees `pending`.
  g_signal_handler_disconnect(view, pending->handler);
}

void free_pending(gpointer data, GClosure*) { delete static_cast<PendingSpellCheck*>(data); }

}  // namespace

void start_spell_checking_after_first_page(WebKitWebContext* context, WebKitWebView* view,
                                           std::vector<std::string> languages) {
  if (languages.empty()) return;
  auto* pending = new PendingSpellCheck{GObjectPtr<WebKitWebContext>::retain(context), std::move(languages)};
  pending->handler = g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), pending,
                                           free_pending, GConnectFlags{});
}

}  // namespace corvane::shell::linux_backend
