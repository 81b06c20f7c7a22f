#pragma once
// Native notifications on Linux, through libnotify (org.freedesktop.Notifications).
#include <functional>
#include <string>

namespace corvane::shell::linux_backend {

// Shows a notification under the application's name and desktop entry, without sound.
// Returns at once from any thread: the D-Bus round trip happens on a worker thread of its
// own, and its outcome is not reported. Title and body are plain text. A click on the body (the
// default action) calls `on_click` on that worker thread, with the activation token the server
// sent with it (empty when it sent none, or one that is not acceptable).
void post_desktop_notification(const std::string& title, const std::string& body,
                               std::function<void(const std::string& activation_token)> on_click);

// Plain text as a notification body: escaped when the server reads the body as markup.
std::string notification_body_text(const std::string& body, bool server_reads_markup);

}  // namespace corvane::shell::linux_backend
