#pragma once
// The page bridge as the application wires it: the injected scripts, both routes into the
// call dispatch, the command table and application events.
//
//   auto key = bridge::make_invoke_key();           // once, before any window
//   bridge::Bridge bridge(*key);
//   bridge.register_command("attention", portal::make_attention_command(app, attention));
//   shell.register_call_scheme([&](auto& r, auto respond) { bridge.handle_request(r, respond); });
//   shell.register_page_message_handler([&](auto& m, auto run) { bridge.handle_page_message(m, run); });
//   options.init_scripts = bridge.init_scripts("main");
//
// Calls run synchronously on the UI thread, in the order the web engine delivers them.
#include <string>
#include <vector>

#include "base/page_requests.h"
#include "bridge/dispatch.h"
#include "bridge/event_hub.h"

namespace corvane::bridge {

class Bridge {
 public:
  // With this application's permission table.
  explicit Bridge(std::string invoke_key);
  Bridge(std::string invoke_key, PermissionTable permissions, DiagnosticSink diagnostics = write_to_stderr);

  void register_command(std::string name, CommandHandler handler);
  void register_service(std::string name, ServiceHandler handler);

  // The scripts for the top-level documents of the window's web view (labelled like it).
  std::vector<std::string> init_scripts(const std::string& window_label) const;

  // Request route: answers through `respond`, except for a call with a wrong invoke key,
  // which is never answered.
  void handle_request(const base::SchemeRequest& request, base::SchemeResponder respond) const;
  // Page-message route: answers by running a script in the page; a malformed message gets
  // its error written to the page's console and no answer.
  void handle_page_message(const base::PageMessage& message, base::ScriptRunner run_script) const;

  // Application events go to in-process listeners; no page may subscribe.
  Status emit(const std::string& event, const std::string& json_payload);
  EventHub::ListenerId listen(std::string event, EventHub::Listener listener);
  void unlisten(EventHub::ListenerId id);

 private:
  std::string invoke_key_;
  Dispatcher dispatcher_;
  EventHub events_;
};

}  // namespace corvane::bridge
