#pragma once
// The main window on Linux: a GtkWindow holding one WebKitWebView. UI thread only: the shell
// hands it to the core behind shell::UiThreadWindow.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/linux/find_bar.h"
#include "shell/linux/handler_slot.h"
#include "shell/linux/page_message_channel.h"
#include "shell/linux/ui_thread.h"
#include "shell/shell.h"

namespace corvane::shell::linux_backend {

// What a window needs from the shell that made it. Called on the UI thread.
struct WindowHost {
  // Delivers a window event to the core; true cancels a close.
  std::function<bool(const std::string& label, shell::WindowEvent event)> emit_event;
  // The application's quit (Ctrl+Q).
  std::function<void()> quit;
  // The window's widgets are gone; the shell forgets it.
  std::function<void(const std::string& label)> destroyed;
};

class LinuxWindow final : public shell::Window {
 public:
  // UI thread only. Builds the window hidden and starts loading options.url at once, so the
  // web process and the first page are under way before the window is shown.
  static Result<std::shared_ptr<LinuxWindow>> create(
      WebKitWebContext* context, shell::WindowOptions options, std::shared_ptr<UiThread> ui, WindowHost host,
      std::shared_ptr<HandlerSlot<PageMessageHandler>> messages);
  ~LinuxWindow() override;

  std::string label() const override { return label_; }

  Status unminimize() override;
  Status minimize() override;
  Status show() override;
  Status focus(const std::string& activation_token) override;
  Status hide() override;
  Status navigate(const std::string& url) override;
  Status go_back_to(const std::string& url) override;
  Result<std::string> url() override;
  Result<shell::WindowSnapshot> snapshot() override;
  Status set_zoom_percent(int percent) override;

  Status set_decorations(bool decorated) override;
  Status set_position(base::Point p) override;
  Status set_size(base::Size s) override;
  Status maximize() override;
  Status set_fullscreen(bool fullscreen) override;

  const shell::WebViewHandlers& handlers() const { return handlers_; }
  // Destroys the widgets (at shutdown); the window's operations fail afterwards.
  void destroy();

 private:
  LinuxWindow(std::string label, shell::WebViewHandlers handlers, WindowHost host);

  int scale() const;
  // This start's size and place, shrunk and moved so that the whole frame is on the monitor's
  // work area: before the first map with the decorations GTK knows of, and once mapped again
  // with the frame the window manager drew, where the display tells it (X11).
  void fit_before_first_map();
  void fit_after_first_map();
  // A configure's size and place: whether they are still the fitted ones.
  void follow_fit(base::Point position, base::Size size);
  // Before a hidden window is mapped again: GTK would bring it back at the size of a maximize it
  // was first mapped with, whatever the user un-maximized it to since.
  void put_back_normal_geometry();
  std::string shown_url() const;

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state_event(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_key_press_event(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_tls_errors(WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  const std::string label_;
  const shell::WebViewHandlers handlers_;
  const WindowHost host_;

  std::shared_ptr<LinuxWindow> self_;  // keeps the object alive while its widgets exist
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<FindBar> find_bar_;
  GdkWindowState state_ = GdkWindowState(0);
  base::Point last_position_{};
  base::Size last_size_{};
  // Logical pixels. What was asked for before the first map (options, then the saved record),
  // and what the fit made of it for this start while the user has not changed it.
  base::Size min_size_{};
  std::optional<base::Point> asked_position_;
  bool fitted_once_ = false;
  bool mapped_ = false;
  enum class FitStage { NotYet, Settling, Done } fit_stage_ = FitStage::NotYet;
  int configures_while_settling_ = 0;
  std::optional<base::Size> asked_size_;
  std::optional<base::Size> fitted_size_;
  std::optional<base::Point> fitted_position_;
  // The latest size and place (logical) of the window in its normal state.
  std::optional<base::Size> normal_size_;
  std::optional<base::Point> normal_position_;
  int normal_size_pending_ = 0;         // resizes back to normal_size_ still allowed after a map
  gint64 normal_size_guard_until_ = 0;  // monotonic time, microseconds
  std::optional<std::chrono::steady_clock::time_point> last_crash_;
};

// The label of the window that holds `view`, or "" for a view that is not one of ours.
std::string window_label_of(WebKitWebView* view);
// The window that holds `view`, or nullptr. UI thread only.
LinuxWindow* window_of(WebKitWebView* view);

}  // namespace corvane::shell::linux_backend
