#include "shell/linux/page_message_channel.h"

#include <jsc/jsc.h>

#include <utility>

#include "shell/linux/gobject_ptr.h"

namespace corvane::shell::linux_backend {

namespace {

struct Channel {
  std::string window_label;
  GWeakRef view;  // the view owns the manager; a weak reference avoids a cycle
  std::shared_ptr<HandlerSlot<PageMessageHandler>> slot;
  std::shared_ptr<UiThread> ui;
};

void free_channel(gpointer data, GClosure*) {
  auto* channel = static_cast<Channel*>(data);
  g_weak_ref_clear(&channel->view);
  delete channel;
}

std::string message_text(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0));
  return text ? std::string(text.get()) : std::string();
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  auto handler = channel->slot->get();
  if (!handler) return;
  auto view = GObjectPtr<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&channel->view)));
  if (!view) return;

  shell::PageMessage message;
  message.window_label = channel->window_label;
  if (const char* uri = webkit_web_view_get_uri(view.get())) message.page_url = uri;
  message.text = message_text(result);

  // The answer runs in the same view, from whichever thread the core answers on. GWeakRef is
  // thread-safe, so the last runner may clear it anywhere.
  std::shared_ptr<GWeakRef> weak_view(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak_view.get(), view.get());
  shell::ScriptRunner run_script = [weak_view, ui = channel->ui](std::string script) {
    ui->post([weak_view, script = std::move(script)] {
      auto target_view = GObjectPtr<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(weak_view.get())));
      if (!target_view) return;
      webkit_web_view_evaluate_javascript(target_view.get(), script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  };
  handler(message, std::move(run_script));
}

}  // namespace

void attach_page_message_channel(WebKitUserContentManager* manager, WebKitWebView* view, std::string window_label,
                                 std::shared_ptr<HandlerSlot<PageMessageHandler>> slot,
                                 std::shared_ptr<UiThread> ui) {
  auto* channel = new Channel{std::move(window_label), {}, std::move(slot), std::move(ui)};
  g_weak_ref_init(&channel->view, view);
  const std::string signal = std::string("script-message-received::") + kPageMessageHandlerName;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_script_message), channel, free_channel,
                        static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler(manager, kPageMessageHandlerName);
}

}  // namespace corvane::shell::linux_backend
