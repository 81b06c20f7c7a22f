#pragma once
// Spell checking is turned on once the window has loaded a page of the portal. Loading the
// dictionaries holds the UI thread for a fifth of a second or more, and during start-up the UI
// thread is what the first pages wait for (it launches the web process and serves the
// connecting page). Only portal pages have fields to type in; the web process is told of the
// change when it comes.
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace corvane::shell::linux_backend {

// UI thread. Does nothing for an empty list.
void start_spell_checking_after_first_page(WebKitWebContext* context, WebKitWebView* view,
                                           std::vector<std::string> languages);

}  // namespace corvane::shell::linux_backend
