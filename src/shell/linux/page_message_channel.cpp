#include "shell/linux/page_message_channel.h"

#include <jsc/jsc.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "config/configuration.h"
#include "shell/linux/gobject_ptr.h"

namespace corvane::shell::linux_backend {

namespace {

// Which document posted a message?
//
// The script message signal says nothing about the sender, and the view's address is no
// answer: it moves to the target as soon as a top-level navigation starts, while the old
// document still runs and posts. Dropping messages from that start to the commit is not
// enough either: a cross-site navigation commits in another web process, and messages still
// queued from the old process can arrive after the new document's commit.
//
// So each committed top-level document gets a token of its own. At every COMMITTED load event
// a fresh random token is made, the committed address is noted beside it, and the token is
// handed to the page by running a script in the view (which reaches only the committed
// document of the main frame, never the one it replaced, nor a frame). The bridge's message
// port holds messages until its token has come and sends the token with each one. A message
// is taken only with the current token and is credited to the address noted at that commit;
// the answer runs only while that document is still the committed one.
//
// Cost: one script run per top-level commit; the message route of a new document waits for
// one round trip before its first message leaves; messages and answers of a document that
// has been replaced are dropped unanswered (its promises were going away with it anyway);
// the address credited is the one at the commit (later same-document changes keep the
// origin, which is what the checks look at).
struct Channel {
  std::string window_label;
  GWeakRef view;  // the view owns the manager; a weak reference avoids a cycle
  std::shared_ptr<HandlerSlot<PageMessageHandler>> slot;
  std::shared_ptr<UiThread> ui;
  std::function<std::string(const std::string&)> token_script;
  // UI thread only: the committed document's token (empty before the first commit) and address.
  std::string token;
  std::string committed_uri;

  ~Channel() { g_weak_ref_clear(&view); }
};

using ChannelRef = std::shared_ptr<Channel>;

void free_channel_ref(gpointer data, GClosure*) { delete static_cast<ChannelRef*>(data); }

std::string fresh_token() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (got > 0) have += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  Channel& channel = **static_cast<ChannelRef*>(data);
  channel.token = fresh_token();
  const char* uri = webkit_web_view_get_uri(view);
  channel.committed_uri = uri ? uri : "";
  if (channel.token_script) run_script(view, channel.token_script(channel.token));
}

// A property of a posted object as a string, or nothing.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  auto value = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  GCharPtr text(jsc_value_to_string(value.get()));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

// The message's text, kept up to the cap (the engine has already made the whole value).
void read_text(JSCValue* value, base::PageMessage& message) {
  if (jsc_value_is_string(value)) {
    if (const auto bytes = GBytesPtr::adopt(jsc_value_to_string_as_bytes(value))) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
      message.over_limit = size > base::kMaxPageCallBytes;
      if (data) message.text.assign(data, message.over_limit ? base::kMaxPageCallBytes : size);
    }
    return;
  }
  GCharPtr json(jsc_value_to_json(value, 0));
  if (!json) return;
  const std::string_view all(json.get());
  message.over_limit = all.size() > base::kMaxPageCallBytes;
  message.text.assign(all.substr(0, base::kMaxPageCallBytes));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const ChannelRef& channel = *static_cast<ChannelRef*>(data);
  auto handler = channel->slot->get();
  if (!handler) return;
  auto view = GObjectPtr<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&channel->view)));
  if (!view) return;

  // Only a message that carries the committed document's token is taken (see above).
  JSCValue* posted = webkit_javascript_result_get_js_value(result);
  if (!posted || !jsc_value_is_object(posted) || channel->token.empty()) return;
  const auto token = string_property(posted, "document");
  if (!token || *token != channel->token) return;
  auto text = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(posted, "text"));
  if (!text) return;

  base::PageMessage message;
  message.window_label = channel->window_label;
  message.page_url = channel->committed_uri;
  read_text(text.get(), message);

  // The answer runs in the same document, from whichever thread the core answers on; once
  // that document has been replaced, it is dropped.
  std::weak_ptr<Channel> weak_channel = channel;
  base::ScriptRunner run = [weak_channel, token = *token, ui = channel->ui](std::string script) {
    ui->post([weak_channel, token, script = std::move(script)] {
      const auto target = weak_channel.lock();
      if (!target || target->token != token) return;
      auto target_view =
          GObjectPtr<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&target->view)));
      if (target_view) run_script(target_view.get(), script);
    });
  };
  handler(message, std::move(run));
}

}  // namespace

void attach_page_message_channel(WebKitUserContentManager* manager, WebKitWebView* view,
                                 std::string window_label,
                                 std::shared_ptr<HandlerSlot<PageMessageHandler>> slot,
                                 std::shared_ptr<UiThread> ui,
                                 std::function<std::string(const std::string& token)> token_script) {
  auto channel = std::make_shared<Channel>();
  channel->window_label = std::move(window_label);
  channel->slot = std::move(slot);
  channel->ui = std::move(ui);
  channel->token_script = std::move(token_script);
  g_weak_ref_init(&channel->view, view);
  // Before any load, so the first document's commit is seen too.
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new ChannelRef(channel),
                        free_channel_ref, static_cast<GConnectFlags>(0));
  const std::string name(config::kPageMessageHandler);
  const std::string signal = "script-message-received::" + name;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_script_message), new ChannelRef(channel),
                        free_channel_ref, static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler(manager, name.c_str());
}

}  // namespace corvane::shell::linux_backend
