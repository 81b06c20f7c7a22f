#pragma once
// A window left in the tray gives back memory it no longer needs: once it has been hidden for
// a while, the web processes drop their in-memory resource and back-forward caches (the disk
// cache stays, so the portal is not asked again) and this process hands its freed heap back
// to the system. The page itself keeps running.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace corvane::shell::linux_backend {

inline constexpr unsigned kReleaseAfterHiddenSeconds = 60;

// UI thread. Watches the window from now until it is destroyed; a window that is hidden now
// counts as just hidden.
void release_memory_when_hidden(GtkWindow* window, WebKitWebView* view);

}  // namespace corvane::shell::linux_backend
