#pragma once
// Spell checking is turned on when a field the user can type in first takes the focus, in any
// page of the window. Until then the dictionaries are not loaded: they hold several MiB of
// the app's memory and the UI thread for a fifth of a second or more, and many sessions never
// type. A script in a world of its own (pages cannot see or call it) reports the first focus
// of an editable element; the web process is told of the change when it comes.
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace corvane::shell::linux_backend {

// UI thread, before the view's first load. Does nothing for an empty list.
void start_spell_checking_at_first_edit(WebKitWebContext* context, WebKitUserContentManager* content,
                                        std::vector<std::string> languages);

}  // namespace corvane::shell::linux_backend
