#pragma once
// The web view's context menu, with the engine's items kept, removed or replaced as the core
// decides (reload through the connecting page, new windows through the new-window rules).
#include <webkit2/webkit2.h>

#include "shell/shell.h"

namespace corvane::shell::linux_backend {

// UI thread. `handlers` must outlive the view's signal handlers (the window owns both).
void attach_page_context_menu(WebKitWebView* view, const shell::WebViewHandlers& handlers);

}  // namespace corvane::shell::linux_backend
