#pragma once
// Tells the desktop of the latest state of something a page may change on every call (the
// launcher badge, the tray's tooltip): the first change at once, later ones at most once per
// interval, and the last one always. Every signal wakes the session bus and each of its
// listeners, which a page calling hundreds of times a second would otherwise pay on each call.
// UI thread only.
#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>

#include "base/result.h"

namespace corvane::shell::linux_backend {

class LatestSender {
 public:
  // `send` tells the desktop of the state as it is when it runs.
  LatestSender(std::chrono::milliseconds interval, std::function<Status()> send);
  ~LatestSender();
  LatestSender(const LatestSender&) = delete;
  LatestSender& operator=(const LatestSender&) = delete;

  // The state has changed. Sends now, and answers with how that went, unless a send went out
  // less than an interval ago: then the state as it is at the interval's end goes out then.
  Status changed();

 private:
  static gboolean on_due(gpointer self);

  const std::chrono::milliseconds interval_;
  const std::function<Status()> send_;
  std::optional<gint64> last_sent_us_;
  guint timer_ = 0;
};

}  // namespace corvane::shell::linux_backend
