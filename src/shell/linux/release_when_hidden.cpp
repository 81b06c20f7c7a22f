/*
 * Gives memory back once a window has stayed hidden for kReleaseAfterHiddenSeconds: hiding starts
 * a one-shot timer, showing or destroying the window cancels it.
 */
#include "shell/linux/release_when_hidden.h"

#include <malloc.h>

namespace corvane::shell::linux_backend {

namespace {

// Shared by the signal handlers and the timer, and deleted in on_destroy; it holds no reference to
// either widget.
struct Watch {
  GtkWindow* window;
  WebKitWebView* view;
  guint timer = 0;
};

void cancel(Watch* watch) {
  if (watch->timer != 0) g_source_remove(watch->timer);
  watch->timer = 0;
}

gboolean on_hidden_for_a_while(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  // This source ends on return, so a later cancel() must not remove its id.
  watch->timer = 0;
  if (!gtk_widget_get_visible(GTK_WIDGET(watch->window))) {
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(watch->view);
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr,
                                      nullptr);
    (void)malloc_trim(0);
  }
  return G_SOURCE_REMOVE;
}

void on_hide(GtkWidget*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  // A repeated hide restarts the wait; an untracked older timer could outlive the watch.
  cancel(watch);
  watch->timer = g_timeout_add_seconds(kReleaseAfterHiddenSeconds, on_hidden_for_a_while, watch);
}

void on_show(GtkWidget*, gpointer data) { cancel(static_cast<Watch*>(data)); }

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  // Disconnected before the delete, so no later hide or show reaches a freed watch.
  g_signal_handlers_disconnect_by_data(widget, watch);
  cancel(watch);
  delete watch;
}

}  // namespace

void release_memory_when_hidden(GtkWindow* window, WebKitWebView* view) {
  auto* watch = new Watch{window, view};
  g_signal_connect(window, "hide", G_CALLBACK(on_hide), watch);
  g_signal_connect(window, "show", G_CALLBACK(on_show), watch);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), watch);
  // A window already hidden emits no "hide", so its wait starts here.
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) on_hide(GTK_WIDGET(window), watch);
}

}  // namespace corvane::shell::linux_backend
