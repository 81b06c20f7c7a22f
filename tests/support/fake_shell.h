#pragma once
// A window shell that runs nothing on screen: it records every operation in order and lets a
// test inject failures, so integration tests drive the core's handlers deterministically.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace corvane::test {

class FakeShell;

class FakeWindow final : public shell::Window {
 public:
  FakeWindow(FakeShell& owner, shell::WindowOptions options);

  std::string label() const override { return options_.label; }
  Status unminimize() override;
  Status minimize() override;
  Status show() override;
  Status focus(const std::string& activation_token) override;
  Status hide() override;
  // Moves current_url onto back_list.
  Status navigate(const std::string& url) override;
  // Back when the last entry of back_list is `url`.
  Status go_back_to(const std::string& url) override;
  Result<std::string> url() override;
  // The fields below, as they are when it is called.
  Result<shell::WindowSnapshot> snapshot() override;
  Status set_zoom_percent(int percent) override;
  Status set_decorations(bool decorated) override;
  Status set_position(base::Point p) override;
  Status set_size(base::Size s) override;
  Status maximize() override;
  Status set_fullscreen(bool fullscreen) override;

  // State a test may read or set directly.
  const shell::WindowOptions& options() const { return options_; }
  std::string current_url;
  std::vector<std::string> back_list;  // the history before current_url, oldest first
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool decorated = true;
  bool resizable = true;
  bool fullscreen = false;
  int zoom_percent = 100;
  base::Size size;
  base::Point position{100, 100};
  bool position_known = true;  // false: a display that tells no positions
  bool size_fitted = false;    // the size (place) the shell gave to fit the screen
  bool position_fitted = false;
  // Names of operations ("show", "snapshot", ...) that fail with "injected failure".
  std::set<std::string> failing;

 private:
  Status op(const std::string& name);
  FakeShell& shell_;
  shell::WindowOptions options_;
};

class FakeTray final : public shell::Tray {
 public:
  FakeTray(FakeShell& owner, shell::TraySpec tray_spec) : definition(std::move(tray_spec)), shell_(owner) {
    tooltip = definition.tooltip;
    for (const auto& e : definition.menu)
      if (e.kind == shell::MenuEntryKind::CheckItem) checked[e.id] = e.checked;
  }
  Status set_tooltip(const std::string& text) override;
  Status set_checked(const std::string& item_id, bool value) override;

  // Simulate the user.
  void choose(const std::string& id) { definition.on_menu(id); }
  void click(shell::TrayClick c) { definition.on_click(c); }
  // A tray host starts or stops showing the icon, as the backend reports it.
  void set_hosted(bool hosted) {
    if (definition.on_host_changed) definition.on_host_changed(hosted);
  }

  shell::TraySpec definition;
  std::string tooltip;
  std::map<std::string, bool> checked;
  bool fail_set_checked = false;

 private:
  FakeShell& shell_;
};

class FakeShell final : public shell::Shell {
 public:
  // Runs `ready` at once, then the work it queued, then `while_running` (the test's part of
  // the run), then returns the status of the first request_exit (or 0). Work still queued at
  // the end is dropped, as when a real loop ends.
  int run(std::function<void()> ready) override;
  // False once run() has returned, as for a real loop that has ended.
  bool request_exit(int status) override;
  // Queues `fn` for the UI thread, as the real shell does. Here the test's thread plays the UI
  // thread: run() drains the queue once the ready step is done, and a test drains it again with
  // run_posted() or run_posted_until().
  void post(std::function<void()> fn) override;
  // Runs the queued work on the calling thread, work queued meanwhile included; returns how many.
  std::size_t run_posted();
  // Waits, without running anything, until work is queued (true) or `limit` passes (false).
  bool wait_posted(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs queued work as it arrives until `done()` holds (true) or `limit` passes (false).
  bool run_posted_until(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

  Result<std::shared_ptr<shell::Window>> create_window(shell::WindowOptions options) override;
  std::shared_ptr<shell::Window> find_window(const std::string& label) override;
  void on_window_event(std::function<bool(const std::string&, shell::WindowEvent)> handler) override;

  Result<std::shared_ptr<shell::Tray>> create_tray(shell::TraySpec definition) override;
  std::shared_ptr<shell::Tray> find_tray(const std::string& id) override;

  Status set_badge(std::optional<std::uint32_t> count) override;
  void post_notification(const std::string& title, const std::string& body) override;
  void on_notification_clicked(std::function<void(const std::string&)> handler) override;
  Status open_outside(const std::string& url) override;
  void remove_download_leftovers(const std::string& folder) override;
  Result<std::vector<base::Rect>> monitors() override;

  void register_asset_scheme(std::function<base::SchemeResponse(const base::SchemeRequest&)> h) override;
  void register_call_scheme(
      std::function<void(const base::SchemeRequest&, base::SchemeResponder)> h) override;
  void register_page_message_handler(
      std::function<void(const base::PageMessage&, base::ScriptRunner)> h) override;

  // The user clicks a notification's body, as the notification server would report it.
  void click_notification(const std::string& activation_token = {});

  // Delivers a window event as the backend would; returns the handler's answer.
  bool fire_window_event(const std::string& label, shell::WindowEvent event);

  // Test access.
  std::shared_ptr<FakeWindow> window(const std::string& label = "main");
  std::shared_ptr<FakeTray> tray(const std::string& id = "tray");
  void record(const std::string& entry);
  std::vector<std::string> log() const;
  void clear_log();

  struct Notification {
    std::string title;
    std::string body;
  };
  std::vector<Notification> notifications() const;
  std::vector<std::string> opened() const;
  std::vector<std::optional<std::uint32_t>> badges() const;
  std::optional<int> exit_status() const;

  std::function<void()> while_running;
  std::vector<base::Rect> monitor_rects{{0, 0, 1920, 1080}};
  bool fail_create_window = false;
  bool fail_create_tray = false;
  bool fail_monitors = false;

  std::function<base::SchemeResponse(const base::SchemeRequest&)> asset_handler;
  std::function<void(const base::SchemeRequest&, base::SchemeResponder)> call_handler;
  std::function<void(const base::PageMessage&, base::ScriptRunner)> message_handler;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::map<std::string, std::shared_ptr<FakeTray>> trays_;
  std::vector<std::function<bool(const std::string&, shell::WindowEvent)>> event_handlers_;
  std::function<void(const std::string&)> notification_clicked_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_;
  std::vector<std::optional<std::uint32_t>> badges_;
  std::optional<int> exit_status_;
  bool ended_ = false;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace corvane::test
