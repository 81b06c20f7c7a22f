#include "shell/linux/linux_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>

#include <utility>

#include "config/configuration.h"
#include "shell/linux/bus_address.h"
#include "shell/linux/desktop_notifications.h"
#include "shell/linux/gobject_ptr.h"
#include "shell/linux/launcher_badge.h"
#include "shell/linux/partial_folder.h"
#include "shell/linux/runtime_dir.h"
#include "shell/linux/tray_sni.h"
#include "shell/startup_trace.h"
#include "shell/ui_thread_tray.h"
#include "shell/ui_thread_window.h"

namespace corvane::shell::linux_backend {

namespace {

// A page's burst of badge changes reaches the desktop as a few updates, the last one exact.
constexpr std::chrono::milliseconds kDesktopUpdateInterval{50};

gboolean run_ready(gpointer data) {
  auto& ready = *static_cast<std::function<void()>*>(data);
  if (ready) ready();
  // Removing the source makes this a one-time call; GLib then frees the function through
  // free_ready.
  return G_SOURCE_REMOVE;
}

void free_ready(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Log-out, shut-down and a closed terminal end the application the normal way, so the window
// state is saved and the single-instance socket removed.
gboolean on_exit_signal(gpointer shell) {
  static_cast<LinuxShell*>(shell)->request_exit(0);
  // The source stays installed, so the ids that run removes after the loop are still valid.
  return G_SOURCE_CONTINUE;
}

// The one connection to the session bus; the tray, the badge and the notifications share it.
Result<GObjectPtr<GDBusConnection>> connect_session_bus() {
  GErrorSlot error;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (bus) return bus;
  // A shell left from an old session names a bus that is gone: say which.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address)
    return fail("the session bus " + std::string(address) + " cannot be reached: " + error.message());
  return fail(std::string("no session bus: ") + error.message());
}

}  // namespace

LinuxShell::LinuxShell(std::shared_ptr<UiThread> ui, std::unique_ptr<WebContext> web,
                       GObjectPtr<GDBusConnection> bus)
    : ui_(std::move(ui)),
      web_(std::move(web)),
      bus_(std::move(bus)),
      badge_sender_(kDesktopUpdateInterval, [this] { return emit_launcher_badge(badge_); }) {}

LinuxShell::~LinuxShell() {
  {
    // Destroying a joinable std::thread terminates the process, so the clean-up thread is joined
    // first, before the early return for other threads.
    std::lock_guard lock(leftovers_mutex_);
    if (leftovers_.joinable()) leftovers_.join();
  }
  // Widgets are only touched on the UI thread; elsewhere they go with the process.
  if (!ui_->is_current()) return;
  // A copy, so that destroy runs without the mutex: the destroyed callback given to the windows
  // locks it and erases from the map being walked here.
  std::map<std::string, WindowEntry> windows;
  {
    std::lock_guard lock(shared_->mutex);
    windows = shared_->windows;
  }
  for (auto& [label, window] : windows) window.backend->destroy();
}

// Blocks until the loop quits and returns the recorded exit status. An exit requested before this
// call found no loop to quit, so the loop is skipped: after request_exit(3), run returns 3 and
// ready is not called.
int LinuxShell::run(std::function<void()> ready) {
  auto loop = GMainLoopPtr::adopt(g_main_loop_new(nullptr, FALSE));
  bool skip = false;
  {
    std::lock_guard lock(shared_->mutex);
    skip = shared_->exit_requested;
    if (!skip) shared_->loop = loop.get();
  }
  if (!skip) {
    // First thing the loop does: the core's setup creates the window and starts its web process.
    g_idle_add_full(G_PRIORITY_HIGH, run_ready, new std::function<void()>(std::move(ready)), free_ready);
    const guint signal_sources[] = {g_unix_signal_add(SIGTERM, on_exit_signal, this),
                                    g_unix_signal_add(SIGINT, on_exit_signal, this),
                                    g_unix_signal_add(SIGHUP, on_exit_signal, this)};
    g_main_loop_run(loop.get());
    // These sources carry a raw pointer to this shell and would otherwise stay in the main context
    // after run returns.
    for (guint source : signal_sources) g_source_remove(source);
  }
  int status = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // Cleared under the mutex before the local loop reference is released, so a late request from
    // another thread cannot quit a freed loop.
    shared_->loop = nullptr;
    status = shared_->exit_status;
  }
  ui_->mark_ended();
  return status;
}

bool LinuxShell::request_exit(int status) { return request_exit_on(*shared_, *ui_, status); }

// Static, with only the state it needs, so that a window's quit callback can use it without a
// pointer to the shell. A repeated request also answers true, but its status is dropped: 3
// followed by 0 ends with 3. False means the UI thread has already ended.
bool LinuxShell::request_exit_on(Shared& shared, const UiThread& ui, int status) {
  if (ui.has_ended()) return false;
  std::lock_guard lock(shared.mutex);
  // The first request decides the status.
  if (!shared.exit_requested) {
    shared.exit_requested = true;
    shared.exit_status = status;
  }
  // Thread-safe; the loop returns once the current event has been handled.
  if (shared.loop) g_main_loop_quit(shared.loop);
  return true;
}

void LinuxShell::post(std::function<void()> fn) { ui_->post(std::move(fn)); }

// Handlers run on a copy of the list with the mutex released, since one may call find_window or
// on_window_event, which lock it. A handler added during the event is first called for the next
// one.
bool LinuxShell::emit_window_event(Shared& shared, const std::string& label, shell::WindowEvent event) {
  std::vector<std::function<bool(const std::string&, shell::WindowEvent)>> handlers;
  {
    std::lock_guard lock(shared.mutex);
    handlers = shared.event_handlers;
  }
  bool cancel = false;
  // The handler call stands before the ||, so the remaining handlers still hear of the event after
  // one has cancelled it.
  for (auto& handler : handlers) cancel = handler(label, event) || cancel;
  return cancel;
}

Result<std::shared_ptr<shell::Window>> LinuxShell::create_window(shell::WindowOptions options) {
  return ui_->run_on_ui([&]() -> Result<std::shared_ptr<shell::Window>> {
    {
      // The lock covers only the check. Holding it across LinuxWindow::create would deadlock if
      // one of the callbacks below ran during creation, as they take the same mutex.
      std::lock_guard lock(shared_->mutex);
      if (shared_->windows.contains(options.label))
        return fail("a window labelled " + options.label + " exists");
    }
    std::weak_ptr<Shared> shared = shared_;
    WindowHost host;
    // Weak: the windows' callbacks must not keep the shell's state alive, nor outlive it.
    host.emit_event = [shared](const std::string& label, shell::WindowEvent event) {
      auto state = shared.lock();
      return state && emit_window_event(*state, label, event);
    };
    // Holds ui_ strongly, because request_exit_on needs it even if the shell has let go of it. The
    // status is 0 unless an earlier request chose another.
    host.quit = [shared, ui = ui_] {
      if (auto state = shared.lock()) request_exit_on(*state, *ui, 0);
    };
    // Dropping the entry frees the label: find_window then returns null for it, and create_window
    // accepts it again.
    host.destroyed = [shared](const std::string& label) {
      if (auto state = shared.lock()) {
        std::lock_guard lock(state->mutex);
        state->windows.erase(label);
      }
    };
    auto window = LinuxWindow::create(web_->get(), std::move(options), ui_, std::move(host), messages_);
    if (!window) return fail(window.error());
    auto facade = std::make_shared<shell::UiThreadWindow>(*window, ui_);
    std::lock_guard lock(shared_->mutex);
    // options has been moved from by now, so the label is read back from the window itself.
    shared_->windows[(*window)->label()] = WindowEntry{*window, facade};
    return std::shared_ptr<shell::Window>(facade);
  });
}

std::shared_ptr<shell::Window> LinuxShell::find_window(const std::string& label) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->windows.find(label);
  return it == shared_->windows.end() ? nullptr : it->second.facade;
}

void LinuxShell::on_window_event(
    std::function<bool(const std::string& label, shell::WindowEvent event)> handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->event_handlers.push_back(std::move(handler));
}

Result<std::shared_ptr<shell::Tray>> LinuxShell::create_tray(shell::TraySpec definition) {
  // Copied first, because definition is moved into the tray before the id is needed as the map
  // key.
  const std::string id = definition.id;
  auto tray = ui_->run_on_ui([&]() -> Result<std::shared_ptr<shell::Tray>> {
    auto made = create_sni_tray(std::move(definition));
    if (!made) return made;
    return std::make_shared<shell::UiThreadTray>(std::move(*made), ui_);
  });
  if (!tray) return tray;
  std::lock_guard lock(shared_->mutex);
  // An id already in use is overwritten, unlike a window label, which is refused. The earlier tray
  // then lives on only while someone else holds it.
  shared_->trays[id] = *tray;
  return tray;
}

std::shared_ptr<shell::Tray> LinuxShell::find_tray(const std::string& id) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->trays.find(id);
  return it == shared_->trays.end() ? nullptr : it->second;
}

Status LinuxShell::set_badge(std::optional<std::uint32_t> count) {
  return ui_->run_on_ui([this, count]() {
    // Stored before changed(), which may send at once and reads badge_ through the sender's
    // lambda. With the 50 ms interval and no recent send, counts 1, 2 and 3 set within 10 ms go
    // out as 1 now and 3 at the interval's end.
    badge_ = count;
    return badge_sender_.changed();
  });
}

void LinuxShell::post_notification(const std::string& title, const std::string& body) {
  // Never waited for, not even on the UI thread.
  // The handler is looked up at click time; weak, since a click may come after the shell is gone.
  std::weak_ptr<HandlerSlot<void(const std::string&)>> slot = notification_clicked_;
  auto on_click = [slot](const std::string& activation_token) {
    if (auto handlers = slot.lock())
      if (auto handler = handlers->get()) handler(activation_token);
  };
  // Title and body are captured by value, since the caller's strings may be gone when this runs.
  ui_->post_later([title, body, on_click] { post_desktop_notification(title, body, on_click); });
}

// A handler set here also serves notifications posted earlier, since their click callback reads
// the slot only when clicked.
void LinuxShell::on_notification_clicked(std::function<void(const std::string& activation_token)> handler) {
  notification_clicked_->set(std::move(handler));
}

// Success means that the address has a scheme and the launch was handed to the UI thread. No
// completion callback is passed, so a launch that fails later is not reported. For example,
// "docs/page" is refused here, while "mailto:x" goes on.
Status LinuxShell::open_outside(const std::string& url) {
  if (!g_uri_peek_scheme(url.c_str())) return fail("not an absolute address: " + url);
  ui_->post([url] {
    // The launch context passes an event time, so the browser may come to the front.
    auto context =
        GObjectPtr<GdkAppLaunchContext>::adopt(gdk_display_get_app_launch_context(gdk_display_get_default()));
    gdk_app_launch_context_set_timestamp(context.get(), gtk_get_current_event_time());
    g_app_info_launch_default_for_uri_async(url.c_str(), G_APP_LAUNCH_CONTEXT(context.get()), nullptr,
                                            nullptr, nullptr);
  });
  return {};
}

void LinuxShell::remove_download_leftovers(const std::string& folder) {
  std::lock_guard lock(leftovers_mutex_);
  // Assigning over a joinable std::thread terminates the process, so an earlier clean-up is waited
  // for. A second call can therefore block until the first has finished.
  if (leftovers_.joinable()) leftovers_.join();
  leftovers_ = std::thread([folder] { remove_stale_partial_folders(folder); });
}

Result<std::vector<base::Rect>> LinuxShell::monitors() {
  return ui_->run_on_ui([]() -> Result<std::vector<base::Rect>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display");
    std::vector<base::Rect> rects;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (!monitor) continue;
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      // GDK reports geometry in application pixels; multiplying by the scale gives device pixels.
      // A monitor of 1920x1080 at (1920, 0) with scale 2 becomes 3840x2160 at (3840, 0). The lower
      // bound of 1 keeps a zero scale from collapsing the rectangle.
      const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
      rects.push_back(base::Rect{area.x * scale, area.y * scale,
                                 static_cast<std::uint32_t>(area.width * scale),
                                 static_cast<std::uint32_t>(area.height * scale)});
    }
    return rects;
  });
}

void LinuxShell::register_asset_scheme(
    std::function<base::SchemeResponse(const base::SchemeRequest&)> handler) {
  web_->set_asset_handler(std::move(handler));
}

void LinuxShell::register_call_scheme(
    std::function<void(const base::SchemeRequest&, base::SchemeResponder)> handler) {
  web_->set_call_handler(std::move(handler));
}

void LinuxShell::register_page_message_handler(
    std::function<void(const base::PageMessage&, base::ScriptRunner)> handler) {
  // Fills the one slot that create_window passes to each window, whereas the two scheme handlers
  // go to the web context.
  messages_->set(std::move(handler));
}

Result<std::unique_ptr<shell::Shell>> make_linux_shell() {
  const std::string identifier(config::kIdentifier);
  // Before GTK and WebKit start: the sandbox cannot run without a runtime folder.
  const bool sandbox = ensure_runtime_dir(identifier).has_value();
  narrow_session_bus_address();
  const std::string program(config::kPackageName);
  const std::string product(config::kProductName);
  g_set_prgname(program.c_str());
  g_set_application_name(product.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("no display could be opened");
  trace_startup("gtk-initialised");
  // Before the first web process: its sandbox reaches the bus through a proxy bound to the bus
  // socket's folder, and a stale address whose folder is gone ends the app there.
  auto bus = connect_session_bus();
  if (!bus) return fail(bus.error());

  auto ui = UiThread::create_for_current_thread();
  auto web = WebContext::create(ui, sandbox);
  if (!web) return fail(web.error());
  trace_startup("web-context-created");
  return std::make_unique<LinuxShell>(std::move(ui), std::move(*web), std::move(*bus));
}

}  // namespace corvane::shell::linux_backend
