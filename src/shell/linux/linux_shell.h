#pragma once
// The real Linux window shell: GTK 3 + WebKitGTK 4.1, StatusNotifierItem tray, launcher badge
// and libnotify notifications.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "shell/linux/gobject_ptr.h"
#include "shell/linux/handler_slot.h"
#include "shell/linux/latest_sender.h"
#include "shell/linux/page_message_channel.h"
#include "shell/linux/ui_thread.h"
#include "shell/linux/web_context.h"
#include "shell/linux/web_window.h"
#include "shell/shell.h"

namespace corvane::shell::linux_backend {

class LinuxShell final : public shell::Shell {
 public:
  // On the thread that will run the loop, after gtk_init. `bus` is held for the process's
  // life, so that the users of the session bus share one connection.
  LinuxShell(std::shared_ptr<UiThread> ui, std::unique_ptr<WebContext> web, GObjectPtr<GDBusConnection> bus);
  ~LinuxShell() override;

  int run(std::function<void()> ready) override;
  bool request_exit(int status) override;
  void post(std::function<void()> fn) override;

  Result<std::shared_ptr<shell::Window>> create_window(shell::WindowOptions options) override;
  std::shared_ptr<shell::Window> find_window(const std::string& label) override;
  void on_window_event(
      std::function<bool(const std::string& label, shell::WindowEvent event)> handler) override;

  Result<std::shared_ptr<shell::Tray>> create_tray(shell::TraySpec definition) override;
  std::shared_ptr<shell::Tray> find_tray(const std::string& id) override;

  Status set_badge(std::optional<std::uint32_t> count) override;
  void post_notification(const std::string& title, const std::string& body) override;
  void on_notification_clicked(std::function<void(const std::string& activation_token)> handler) override;
  Status open_outside(const std::string& url) override;
  void remove_download_leftovers(const std::string& folder) override;
  Result<std::vector<base::Rect>> monitors() override;

  void register_asset_scheme(
      std::function<base::SchemeResponse(const base::SchemeRequest&)> handler) override;
  void register_call_scheme(
      std::function<void(const base::SchemeRequest&, base::SchemeResponder)> handler) override;
  void register_page_message_handler(
      std::function<void(const base::PageMessage&, base::ScriptRunner)> handler) override;

 private:
  // A window as the shell keeps it: the backend window for the UI thread, and the any-thread
  // decorator the core gets.
  struct WindowEntry {
    std::shared_ptr<LinuxWindow> backend;
    std::shared_ptr<shell::Window> facade;
  };

  // State that windows reach through their callbacks.
  struct Shared {
    std::mutex mutex;
    std::vector<std::function<bool(const std::string&, shell::WindowEvent)>> event_handlers;
    std::map<std::string, WindowEntry> windows;
    std::map<std::string, std::shared_ptr<shell::Tray>> trays;
    bool exit_requested = false;
    int exit_status = 0;
    GMainLoop* loop = nullptr;
  };

  static bool emit_window_event(Shared& shared, const std::string& label, shell::WindowEvent event);
  static bool request_exit_on(Shared& shared, const UiThread& ui, int status);

  const std::shared_ptr<UiThread> ui_;
  const std::unique_ptr<WebContext> web_;
  const GObjectPtr<GDBusConnection> bus_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  const std::shared_ptr<HandlerSlot<PageMessageHandler>> messages_ =
      std::make_shared<HandlerSlot<PageMessageHandler>>();
  const std::shared_ptr<HandlerSlot<void(const std::string&)>> notification_clicked_ =
      std::make_shared<HandlerSlot<void(const std::string&)>>();
  std::mutex leftovers_mutex_;
  std::thread leftovers_;  // joined on the way out
  // UI thread: the count the desktop is to show, and what tells it.
  std::optional<std::uint32_t> badge_;
  LatestSender badge_sender_;
};

// Opens the display and prepares the web engine; the single-instance check runs before this, so
// a second launch never pays for GTK. Call on the thread that will run the loop. Fails when no
// display can be opened or the web engine cannot be prepared.
Result<std::unique_ptr<shell::Shell>> make_linux_shell();

}  // namespace corvane::shell::linux_backend
