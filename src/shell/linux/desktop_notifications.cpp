#include "shell/linux/desktop_notifications.h"

#include <libnotify/notify.h>

#include <deque>
#include <memory>
#include <thread>
#include <utility>

#include "config/configuration.h"
#include "shell/activation_token.h"
#include "shell/linux/gobject_ptr.h"

namespace corvane::shell::linux_backend {
namespace {

struct Pending {
  std::string title;
  std::string body;
  std::function<void(const std::string&)> on_click;
};

using ClickHandler = std::function<void(const std::string&)>;

// The server reports a click only to a notification object that still exists, so each one is
// kept until the server says it closed. Servers that never say so are bounded by this cap.
constexpr std::size_t kMaxLiveNotifications = 32;
constexpr const char* kDefaultAction = "default";
// Shown by servers that list the default action as a button.
constexpr const char* kDefaultActionLabel = "Open";

std::deque<GObjectPtr<NotifyNotification>>& live_notifications() {
  static auto* live = new std::deque<GObjectPtr<NotifyNotification>>();  // worker thread only
  return *live;
}

void forget(NotifyNotification* notification) {
  auto& live = live_notifications();
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (it->get() == notification) {
      live.erase(it);
      return;
    }
  }
}

void on_default_action(NotifyNotification* notification, char*, gpointer data) {
  const auto& on_click = *static_cast<ClickHandler*>(data);
  if (!on_click) return;
  // Only while the action is being delivered; servers that send none leave it empty. It comes
  // from another process, so only an acceptable one is passed on.
  const char* token = notify_notification_get_activation_token(notification);
  on_click(token != nullptr && shell::is_acceptable_activation_token(token) ? std::string(token)
                                                                            : std::string());
}

std::string valid_utf8(const std::string& text) {
  return GCharPtr(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))).get();
}

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (g_strcmp0(static_cast<const gchar*>(cap->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// Runs on the worker thread.
void show(const Pending& pending) {
  const bool markup = server_reads_markup();
  auto notification = GObjectPtr<NotifyNotification>::adopt(
      notify_notification_new(valid_utf8(pending.title).c_str(),
                              notification_body_text(valid_utf8(pending.body), markup).c_str(), nullptr));
  notify_notification_set_hint(notification.get(), "desktop-entry",
                               g_variant_new_string(std::string(config::kPackageName).c_str()));
  notify_notification_set_hint(notification.get(), "suppress-sound", g_variant_new_boolean(TRUE));
  if (pending.on_click) {
    notify_notification_add_action(notification.get(), kDefaultAction, kDefaultActionLabel, on_default_action,
                                   new ClickHandler(pending.on_click),
                                   [](gpointer data) { delete static_cast<ClickHandler*>(data); });
  }
  GErrorSlot ignored;  // nobody waits for the outcome
  if (!notify_notification_show(notification.get(), ignored.out()) || !pending.on_click) return;
  g_signal_connect(notification.get(), "closed",
                   G_CALLBACK(+[](NotifyNotification* closed, gpointer) { forget(closed); }), nullptr);
  auto& live = live_notifications();
  live.push_back(std::move(notification));
  if (live.size() > kMaxLiveNotifications) live.pop_front();
}

// libnotify talks to the server synchronously, so it lives on a thread of its own with a
// main context of its own: the server's signals are dispatched there, never on the UI thread.
class NotificationWorker {
 public:
  NotificationWorker() : context_(g_main_context_new()) {
    std::thread([context = context_] {
      g_main_context_push_thread_default(context);
      notify_init(std::string(config::kProductName).c_str());
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);  // until the process ends
    }).detach();
  }

  void post(Pending pending) {
    auto* boxed = new Pending(std::move(pending));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          show(*static_cast<Pending*>(data));
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<Pending*>(data); });
  }

 private:
  GMainContext* context_;  // lives until the process ends, like the worker
};

NotificationWorker& worker() {
  static auto* instance = new NotificationWorker();
  return *instance;
}

}  // namespace

std::string notification_body_text(const std::string& body, bool server_reads_markup) {
  if (!server_reads_markup) return body;
  return GCharPtr(g_markup_escape_text(body.data(), static_cast<gssize>(body.size()))).get();
}

void post_desktop_notification(const std::string& title, const std::string& body,
                               std::function<void(const std::string& activation_token)> on_click) {
  worker().post(Pending{title, body, std::move(on_click)});
}

}  // namespace corvane::shell::linux_backend
