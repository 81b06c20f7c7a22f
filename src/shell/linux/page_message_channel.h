#pragma once
// The page-message route: a script message handler (config::kPageMessageHandler) on one web
// view's content manager. The signal names no web view, so every view has a content manager of its own.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/linux/handler_slot.h"
#include "shell/linux/ui_thread.h"
#include "shell/shell.h"

namespace corvane::shell::linux_backend {

using PageMessageHandler = void(const base::PageMessage&, base::ScriptRunner);

// Connects the handler before registering the name, so no early message is lost. Every
// committed top-level document is handed a fresh token by `token_script`; the page posts
// {document: token, text: message} to window.webkit.messageHandlers.corvane, and a message is
// credited to the document whose token it carries (see the .cpp for why).
void attach_page_message_channel(WebKitUserContentManager* manager, WebKitWebView* view,
                                 std::string window_label,
                                 std::shared_ptr<HandlerSlot<PageMessageHandler>> slot,
                                 std::shared_ptr<UiThread> ui,
                                 std::function<std::string(const std::string& token)> token_script);

}  // namespace corvane::shell::linux_backend
