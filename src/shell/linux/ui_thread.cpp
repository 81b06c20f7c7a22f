#include "shell/linux/ui_thread.h"

#include <glib.h>

#include "shell/linux/gobject_ptr.h"

namespace corvane::shell::linux_backend {

namespace {

struct QueuedTask {
  std::shared_ptr<UiThread> ui;
  std::function<void()> fn;
};

gboolean run_queued_task(gpointer data) {
  auto* task = static_cast<QueuedTask*>(data);
  // Checked on the UI thread, so it cannot race with mark_ended.
  if (!task->ui->has_ended()) task->fn();
  return G_SOURCE_REMOVE;
}

void free_queued_task(gpointer data) { delete static_cast<QueuedTask*>(data); }

}  // namespace

std::shared_ptr<UiThread> UiThread::create_for_current_thread() {
  return std::shared_ptr<UiThread>(new UiThread());
}

bool UiThread::has_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void UiThread::post(std::function<void()> fn) {
  if (is_current()) {
    if (!has_ended()) fn();
    return;
  }
  queue(std::move(fn));
}

void UiThread::post_later(std::function<void()> fn) { queue(std::move(fn), true); }

void UiThread::queue(std::function<void()> fn, bool defer) {
  if (has_ended()) return;
  auto* task = new QueuedTask{shared_from_this(), std::move(fn)};
  // An idle source on the default context: unlike g_main_context_invoke, it never runs the
  // function on the calling thread while the UI thread is not iterating the loop.
  auto source = GSourcePtr::adopt(g_idle_source_new());
  g_source_set_priority(source.get(), defer ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_queued_task, task, free_queued_task);
  g_source_attach(source.get(), g_main_context_default());
}

void UiThread::mark_ended() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

}  // namespace corvane::shell::linux_backend
