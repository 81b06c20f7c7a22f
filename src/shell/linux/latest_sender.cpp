#include "shell/linux/latest_sender.h"

#include <utility>

namespace corvane::shell::linux_backend {

LatestSender::LatestSender(std::chrono::milliseconds interval, std::function<Status()> send)
    : interval_(interval), send_(std::move(send)) {}

LatestSender::~LatestSender() {
  if (timer_ != 0) g_source_remove(timer_);
}

Status LatestSender::changed() {
  if (timer_ != 0) return {};  // the state goes out with the one already due
  const gint64 now = g_get_monotonic_time();
  const gint64 interval_us = std::chrono::duration_cast<std::chrono::microseconds>(interval_).count();
  if (!last_sent_us_ || now - *last_sent_us_ >= interval_us) {
    last_sent_us_ = now;
    return send_();
  }
  const gint64 wait_us = *last_sent_us_ + interval_us - now;
  timer_ = g_timeout_add(static_cast<guint>((wait_us + 999) / 1000), on_due, this);
  return {};
}

gboolean LatestSender::on_due(gpointer self) {
  auto* sender = static_cast<LatestSender*>(self);
  sender->timer_ = 0;
  sender->last_sent_us_ = g_get_monotonic_time();
  // Nobody waits for this answer: the change it carries was answered when it was made.
  (void)sender->send_();
  return G_SOURCE_REMOVE;
}

}  // namespace corvane::shell::linux_backend
