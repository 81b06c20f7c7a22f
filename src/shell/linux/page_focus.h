#pragma once
// Keyboard focus in the page, as a screen reader follows it. The engine tells assistive
// technology nothing when its view gets the focus back (the window shown, the find bar or the
// page's menu closed) nor when a new page loads, so a screen reader stays on the view's unnamed
// container. Each time, the page's focused element is focused again, which the engine reports;
// with nothing focused in the page, its first focusable element. Tab into the view goes to that
// first element too (Shift+Tab to the last), as in a browser, not to the container.
#include <webkit2/webkit2.h>

namespace corvane::shell::linux_backend {

// UI thread, once per view.
void attach_page_focus(WebKitWebView* view);

}  // namespace corvane::shell::linux_backend
