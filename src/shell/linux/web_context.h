#pragma once
// The one WebKitWebContext of the process: persistent site data, the web-process sandbox, the
// two private schemes, the development certificate and the download hand-off.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/linux/gobject_ptr.h"
#include "shell/linux/handler_slot.h"
#include "shell/linux/ui_thread.h"
#include "shell/shell.h"

namespace corvane::shell::linux_backend {

using AssetHandler = base::SchemeResponse(const base::SchemeRequest&);
using CallHandler = void(const base::SchemeRequest&, base::SchemeResponder);

class WebContext {
 public:
  // UI thread, after gtk_init and with XDG_RUNTIME_DIR set. `sandbox` is false only when no
  // runtime folder could be made: the sandbox would crash-loop the web process without one.
  // Site data (cookies, storage) lives in $XDG_DATA_HOME/<identifier>/webkit so that a
  // signed-in user stays signed in; caches in $XDG_CACHE_HOME/<identifier>/webkit.
  static Result<std::unique_ptr<WebContext>> create(std::shared_ptr<UiThread> ui, bool sandbox = true);

  WebKitWebContext* get() const { return context_.get(); }

  // May be set from any thread; requests that arrive before answer with an error.
  void set_asset_handler(std::function<AssetHandler> handler) { assets_->set(std::move(handler)); }
  void set_call_handler(std::function<CallHandler> handler) { calls_->set(std::move(handler)); }

 private:
  WebContext() = default;
  void register_schemes();

  std::shared_ptr<UiThread> ui_;
  GObjectPtr<WebKitWebContext> context_;
  std::shared_ptr<HandlerSlot<AssetHandler>> assets_ = std::make_shared<HandlerSlot<AssetHandler>>();
  std::shared_ptr<HandlerSlot<CallHandler>> calls_ = std::make_shared<HandlerSlot<CallHandler>>();
};

}  // namespace corvane::shell::linux_backend
