#include "shell/linux/ui_thread.h"

#include <glib.h>

#include "shell/linux/gobject_ptr.h"

namespace corvane::shell::linux_backend {

namespace {

gboolean run_queued_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_queued_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::shared_ptr<UiThread> UiThread::create_for_current_thread() {
  return std::shared_ptr<UiThread>(new UiThread());
}

void UiThread::queue(std::function<void()> task, bool defer) {
  auto* owned = new std::function<void()>(std::move(task));
  // An idle source on the default context: unlike g_main_context_invoke, it never runs the
  // function on the calling thread while the UI thread is not iterating the loop.
  auto source = GSourcePtr::adopt(g_idle_source_new());
  g_source_set_priority(source.get(), defer ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_queued_task, owned, free_queued_task);
  g_source_attach(source.get(), g_main_context_default());
}

}  // namespace corvane::shell::linux_backend
