#include "shell/linux/web_window.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkwayland.h>
#include <libsoup/soup.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "config/build_settings.h"
#include "config/default_icon.h"
#include "shell/linux/gobject_ptr.h"
#include "shell/linux/gpu_rendering.h"
#include "shell/linux/load_failure.h"
#include "shell/linux/page_context_menu.h"
#include "shell/linux/page_focus.h"
#include "shell/linux/release_when_hidden.h"
#include "shell/linux/spell_check_start.h"
#include "shell/linux/window_activation.h"
#include "shell/linux/zoom_input.h"
#include "shell/screen_fit.h"
#include "shell/startup_trace.h"

namespace corvane::shell::linux_backend {

namespace {

// Key under which both widgets carry an unowned pointer to their LinuxWindow; window_of() reads it
// from the view. on_destroy must clear it, because a view that someone still references would
// otherwise lead to a freed object.
constexpr const char* kWindowKey = "corvane-window";
constexpr const char* kWindowGoneError = "the window is gone";

// The first page's progress, for start-up tracing.
void trace_first_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool committed = false;
  static bool finished = false;
  static int started = 0;
  // The second load is the connecting page's hand-over to the portal.
  if (event == WEBKIT_LOAD_STARTED && ++started == 2) {
    trace_startup("portal-load-started");
  } else if (event == WEBKIT_LOAD_COMMITTED && !committed) {
    committed = true;
    trace_startup("page-committed");
  } else if (event == WEBKIT_LOAD_FINISHED && !finished) {
    finished = true;
    trace_startup("page-finished");
  }
}

void trace_health_check_finished(WebKitWebResource*, gpointer) { trace_startup("healthz-finished"); }

// The connecting page's health check as the UI process sees it, for start-up tracing.
void trace_health_check(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || !g_str_has_suffix(uri, "/healthz")) return;
  trace_startup("healthz-started");
  g_signal_connect(resource, "finished", G_CALLBACK(trace_health_check_finished), nullptr);
}

using UserScriptPtr = RefPtr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;

// A missing request or address becomes an empty string, since a std::string must not be built from
// a null pointer.
std::string request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// True only when the Content-Disposition type is "attachment", in any letter case: "Attachment;
// filename=a.pdf" counts, "inline" does not. A response without HTTP headers is no attachment.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  char* disposition = nullptr;
  if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  // libsoup allocates the string for the caller, so it is owned from here on.
  GCharPtr owned(disposition);
  return owned && g_ascii_strcasecmp(owned.get(), "attachment") == 0;
}

void set_default_icon(GtkWindow* window) {
  const base::Image icon = config::default_window_icon();
  // The pixbuf reads four bytes per pixel with no padding between rows, so a buffer of any other
  // length is refused and the window keeps its stock icon. A 64 by 64 icon needs exactly 16384
  // bytes. The product is formed in size_t so that it does not wrap at 32 bits.
  if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the local image after this
  // function returns.
  auto bytes = GBytesPtr::adopt(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  gtk_window_set_icon(window, pixbuf.get());
}

// What a frame drawn by the window manager or the compositor adds around the inner size, as
// far as it is not known: a title bar and thin borders.
constexpr base::Size kServerFrameAllowance{8, 48};
// A Wayland client is told no work area: room for a panel it cannot see.
constexpr std::uint32_t kUnseenPanelAllowance = 48;
// Configures after the first map within which the window manager must have taken the fit.
constexpr int kSettlingConfigures = 4;
// For how long after it is shown again, and how often, a window that GTK maps at a size other
// than its normal one is resized back: no user resizes a window that fast.
constexpr gint64 kNormalSizeGuardMicroseconds = 1'500'000;
constexpr int kNormalSizeRetries = 4;

GtkWidget* own_title_bar(GtkWindow* window) {
  struct Found {
    GtkWidget* title = nullptr;
  } found;
  // The title bar GTK draws itself is an internal child, reached only this way.
  gtk_container_forall(
      GTK_CONTAINER(window),
      [](GtkWidget* child, gpointer out) {
        if (GTK_IS_HEADER_BAR(child) && gtk_widget_get_visible(child))
          static_cast<Found*>(out)->title = child;
      },
      &found);
  return found.title;
}

base::Rect work_area_of(GdkMonitor* monitor) {
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return {};
  return {area.x, area.y, static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)};
}

GdkMonitor* monitor_for(GdkDisplay* display, std::optional<base::Point> place) {
  if (place) return gdk_display_get_monitor_at_point(display, place->x, place->y);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  return primary != nullptr ? primary : gdk_display_get_monitor(display, 0);
}

base::Size size_of(GtkWindow* window) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  return {static_cast<std::uint32_t>(std::max(width, 0)), static_cast<std::uint32_t>(std::max(height, 0))};
}

}  // namespace

LinuxWindow::LinuxWindow(std::string label, shell::WebViewHandlers handlers, WindowHost host)
    : label_(std::move(label)), handlers_(std::move(handlers)), host_(std::move(host)) {}

// There are no widgets to tear down here: while they exist, self_ keeps the object alive, so
// on_destroy has run before this point.
LinuxWindow::~LinuxWindow() = default;

Result<std::shared_ptr<LinuxWindow>> LinuxWindow::create(
    WebKitWebContext* context, shell::WindowOptions options, std::shared_ptr<UiThread> ui, WindowHost host,
    std::shared_ptr<HandlerSlot<PageMessageHandler>> messages) {
  if (!ui->is_current()) return fail("windows are created on the UI thread");
  std::shared_ptr<LinuxWindow> self(
      new LinuxWindow(options.label, std::move(options.handlers), std::move(host)));

  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_user_agent(settings.get(), options.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(settings.get(), config::build::kDevBuild);
  if (!gpu_render_node_present())
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  for (const std::string& source : options.init_scripts) {
    auto script = UserScriptPtr::adopt(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }

  start_spell_checking_at_first_edit(context, content.get(), std::move(options.spell_check_languages));

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                            settings.get(), "user-content-manager", content.get(), nullptr));
  attach_page_message_channel(content.get(), view, self->label_, std::move(messages), ui,
                              std::move(options.document_token_script));
  g_object_set_data(G_OBJECT(view), kWindowKey, self.get());

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_set_data(G_OBJECT(window), kWindowKey, self.get());
  gtk_window_set_title(window, options.title.c_str());
  // Named for screen readers whatever the window system makes of the title.
  atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(window)), options.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(options.inner_size.width),
                              static_cast<int>(options.inner_size.height));
  set_default_icon(window);
  // The minimum inner size: besides the view there is only the find bar, closed at first.
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(options.min_inner_size.width),
                              static_cast<int>(options.min_inner_size.height));
  // The find bar sits above the view and takes no room while it is closed.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  self->find_bar_ = std::make_unique<FindBar>(view);
  gtk_box_pack_start(GTK_BOX(column), self->find_bar_->widget(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(column);
  // Chosen now, so that GTK does not move the focus in by itself, as if by Tab, at the first show.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  webkit_web_view_set_zoom_level(view, options.zoom_percent / 100.0);

  self->window_ = window;
  self->view_ = view;
  self->self_ = self;
  self->min_size_ = options.min_inner_size;

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), self.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure_event), self.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state_event), self.get());
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_event), self.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press_event), self.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), self.get());
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), self.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), self.get());
  attach_page_context_menu(view, self->handlers_);
  attach_page_focus(view);
  attach_scroll_zoom(view, self->handlers_.zoom);
  g_signal_connect(view, "load-changed", G_CALLBACK(trace_first_load), nullptr);
  if (startup_tracing())
    g_signal_connect(view, "resource-load-started", G_CALLBACK(trace_health_check), nullptr);

  // Loading now overlaps the web process's start with the rest of start-up.
  if (!options.url.empty()) webkit_web_view_load_uri(view, options.url.c_str());
  release_memory_when_hidden(window, view);
  if (options.visible) {
    self->fit_before_first_map();
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
  }
  return self;
}

std::string LinuxWindow::shown_url() const {
  // The current history entry is the last page that came in: a load that failed never made one.
  WebKitBackForwardListItem* item =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_));
  const char* uri = item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
  return uri ? uri : "";
}

// The caller must have checked window_ first. The result is at least 1, as the setters divide by
// it.
int LinuxWindow::scale() const {
  const int factor = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return factor > 0 ? factor : 1;
}

// GTK emits "destroy" within this call, so on_destroy may drop the last reference before it
// returns; no member may be touched afterwards. A second call finds no window and does nothing.
void LinuxWindow::destroy() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// Every operation below runs on the UI thread and fails once the widgets are gone.

Status LinuxWindow::unminimize() {
  if (!window_) return fail(kWindowGoneError);
  // Like the minimise, maximise and full-screen calls, this only asks the window manager, which
  // may act later or not at all. Success means the request was made; snapshot() tells what came of
  // it.
  gtk_window_deiconify(window_);
  return {};
}

Status LinuxWindow::minimize() {
  if (!window_) return fail(kWindowGoneError);
  gtk_window_iconify(window_);
  return {};
}

Status LinuxWindow::show() {
  if (!window_) return fail(kWindowGoneError);
  fit_before_first_map();
  put_back_normal_geometry();
  // Brought forward, the window reads as its page, even if it was left in the find bar.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
  return {};
}

Status LinuxWindow::focus(const std::string& activation_token) {
  if (!window_) return fail(kWindowGoneError);
  fit_before_first_map();
  put_back_normal_geometry();
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // Just before presenting: GDK spends the token on the next present.
  hand_activation_token(window_, activation_token);
  gtk_window_present_with_time(window_, activation_time(window_));
  return {};
}

Status LinuxWindow::hide() {
  if (!window_) return fail(kWindowGoneError);
  // The widgets and the page stay alive, so show() brings back the same page without a new load.
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Status LinuxWindow::navigate(const std::string& url) {
  if (!window_) return fail(kWindowGoneError);
  // Success means only that the load was started. A failure comes later, through on_load_failed or
  // on_tls_errors.
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

Status LinuxWindow::go_back_to(const std::string& url) {
  if (!window_) return fail(kWindowGoneError);
  WebKitBackForwardListItem* back =
      webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(view_));
  const char* uri = back ? webkit_back_forward_list_item_get_uri(back) : nullptr;
  if (!uri || url != uri) return fail("the page before is not " + url);
  webkit_web_view_go_back(view_);
  return {};
}

Result<std::string> LinuxWindow::url() {
  if (!window_) return fail(kWindowGoneError);
  // The string belongs to the view and may change with the next navigation, so the result is a
  // copy. It is null until something has been loaded.
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !*uri) return fail("the web view has no address");
  return std::string(uri);
}

Result<shell::WindowSnapshot> LinuxWindow::snapshot() {
  if (!window_) return fail(kWindowGoneError);
  const int factor = scale();
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  int x = 0;
  int y = 0;
  // With the default gravity this is the frame's top-left corner, the point gtk_window_move
  // takes, so a saved position comes back exactly.
  gtk_window_get_position(window_, &x, &y);
  shell::WindowSnapshot state;
  state.inner_size = {static_cast<std::uint32_t>(width * factor),
                      static_cast<std::uint32_t>(height * factor)};
  state.outer_position = {x * factor, y * factor};
  // A Wayland client is told no position: GTK answers 0,0 or its shadow margins.
  state.position_known = !GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_)));
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
  // The FOCUSED state flag never clears under some window managers; "active" does.
  state.focused = gtk_window_is_active(window_) != FALSE;
  // GDK's state as of now, not as of the last state event: a configure handled together with a
  // state change is delivered first, and its size belongs with the new state.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  const GdkWindowState now = gdk_window != nullptr ? gdk_window_get_state(gdk_window) : state_;
  state.minimized = (now & GDK_WINDOW_STATE_ICONIFIED) != 0;
  state.maximized = (now & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  state.fullscreen = (now & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  state.decorated = gtk_window_get_decorated(window_) != FALSE;
  state.resizable = gtk_window_get_resizable(window_) != FALSE;
  state.size_fitted = fitted_size_.has_value();
  state.position_fitted = fitted_position_.has_value();
  return state;
}

Status LinuxWindow::set_zoom_percent(int percent) {
  if (!window_) return fail(kWindowGoneError);
  if (percent <= 0) return fail("a zoom level must be positive");
  webkit_web_view_set_zoom_level(view_, percent / 100.0);
  return {};
}

Status LinuxWindow::set_decorations(bool decorated) {
  if (!window_) return fail(kWindowGoneError);
  gtk_window_set_decorated(window_, decorated ? TRUE : FALSE);
  return {};
}

Status LinuxWindow::set_position(base::Point p) {
  if (!window_) return fail(kWindowGoneError);
  const int factor = scale();
  gtk_window_move(window_, p.x / factor, p.y / factor);
  if (!fitted_once_) asked_position_ = base::Point{p.x / factor, p.y / factor};
  return {};
}

Status LinuxWindow::set_size(base::Size s) {
  if (!window_) return fail(kWindowGoneError);
  if (s.width == 0 || s.height == 0) return fail("a window size must not be zero");
  const auto factor = static_cast<std::uint32_t>(scale());
  // GTK keeps the window at least at its minimum size.
  gtk_window_resize(window_, static_cast<int>(s.width / factor), static_cast<int>(s.height / factor));
  if (fitted_once_) {
    // Asked for by the program, not fitted by the shell.
    fitted_size_.reset();
  }
  return {};
}

Status LinuxWindow::maximize() {
  if (!window_) return fail(kWindowGoneError);
  gtk_window_maximize(window_);
  return {};
}

Status LinuxWindow::set_fullscreen(bool fullscreen) {
  if (!window_) return fail(kWindowGoneError);
  if (fullscreen)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
  return {};
}

void LinuxWindow::fit_before_first_map() {
  if (fitted_once_ || window_ == nullptr) return;
  fitted_once_ = true;
  GtkWidget* widget = GTK_WIDGET(window_);
  // Realized, GTK knows whether it draws the title bar itself.
  gtk_widget_realize(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const bool wayland = GDK_IS_WAYLAND_DISPLAY(display);
  base::Size decorations = kServerFrameAllowance;
  if (GtkWidget* title = own_title_bar(window_)) {
    int minimum = 0;
    int natural = 0;
    gtk_widget_get_preferred_height(title, &minimum, &natural);
    decorations = {0, static_cast<std::uint32_t>(std::max(natural, 0))};
  }
  base::Rect area = work_area_of(monitor_for(display, wayland ? std::nullopt : asked_position_));
  if (wayland && area.height > kUnseenPanelAllowance) area.height -= kUnseenPanelAllowance;
  const base::Size asked = size_of(window_);
  asked_size_ = asked;
  const ScreenFit fit =
      fit_into(asked, min_size_, decorations, area, wayland ? std::nullopt : asked_position_);
  if (fit.inner != asked) {
    gtk_window_resize(window_, static_cast<int>(fit.inner.width), static_cast<int>(fit.inner.height));
    fitted_size_ = fit.inner;
  }
  if (fit.frame_origin && fit.frame_origin != asked_position_) {
    gtk_window_move(window_, fit.frame_origin->x, fit.frame_origin->y);
    fitted_position_ = fit.frame_origin;
  }
  fit_stage_ = FitStage::Settling;
}

void LinuxWindow::fit_after_first_map() {
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  // Only X11 tells a client its frame and lets it place itself.
  if (gdk_window == nullptr || GDK_IS_WAYLAND_DISPLAY(display) || !asked_size_) {
    fit_stage_ = FitStage::Done;
    return;
  }
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  const base::Size inner = size_of(window_);
  const base::Size decorations{
      static_cast<std::uint32_t>(std::max<int>(frame.width - static_cast<int>(inner.width), 0)),
      static_cast<std::uint32_t>(std::max<int>(frame.height - static_cast<int>(inner.height), 0))};
  const base::Point origin{frame.x, frame.y};
  const ScreenFit fit =
      fit_into(*asked_size_, min_size_, decorations,
               work_area_of(gdk_display_get_monitor_at_window(display, gdk_window)), origin);
  const bool maximized =
      (gdk_window_get_state(gdk_window) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
  bool waiting = false;
  if (!maximized && fit.inner != inner) {
    gtk_window_resize(window_, static_cast<int>(fit.inner.width), static_cast<int>(fit.inner.height));
    if (fit.inner != *asked_size_)
      fitted_size_ = fit.inner;
    else
      fitted_size_.reset();
    waiting = true;
  }
  if (!maximized && fit.frame_origin && *fit.frame_origin != origin) {
    gtk_window_move(window_, fit.frame_origin->x, fit.frame_origin->y);
    fitted_position_ = fit.frame_origin;
    waiting = true;
  }
  // Until the window manager has answered, the configures still tell the old frame.
  fit_stage_ = waiting ? FitStage::Settling : FitStage::Done;
}

void LinuxWindow::follow_fit(base::Point position, base::Size size) {
  if (fit_stage_ == FitStage::NotYet) return;
  const bool normal =
      (state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
  if (fit_stage_ == FitStage::Settling) {
    // Settled once the window is where the fit put it, or once the window manager has answered
    // a few times otherwise (one that keeps its own sizes, as a tiling one does).
    const bool sized = !fitted_size_ || size == *fitted_size_;
    const bool placed = !fitted_position_ || position == *fitted_position_;
    if (mapped_ && ((sized && placed) || ++configures_while_settling_ >= kSettlingConfigures))
      fit_stage_ = FitStage::Done;
    return;
  }
  if (!normal) return;
  // The user changed it: from now on the window's own size or place is the one to remember.
  if (fitted_size_ && size != *fitted_size_) fitted_size_.reset();
  if (fitted_position_ && position != *fitted_position_) fitted_position_.reset();
}

void LinuxWindow::put_back_normal_geometry() {
  if (!mapped_ || gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  // A maximized window is maximized again by GTK; this is then the size it un-maximizes to.
  if (normal_size_) {
    gtk_window_resize(window_, static_cast<int>(normal_size_->width), static_cast<int>(normal_size_->height));
    // GDK on Wayland may still map it at that maximize's size, then un-maximize it there.
    normal_size_pending_ = kNormalSizeRetries;
    normal_size_guard_until_ = g_get_monotonic_time() + kNormalSizeGuardMicroseconds;
  }
  if (normal_position_ && !GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_))))
    gtk_window_move(window_, normal_position_->x, normal_position_->y);
}

gboolean LinuxWindow::on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  if (!self->mapped_) {
    self->mapped_ = true;
    self->fit_after_first_map();
  }
  return FALSE;
}

gboolean LinuxWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  // Without a host callback the close goes ahead. FALSE lets GTK destroy the window, which leads
  // to on_destroy; TRUE keeps it open.
  const bool keep =
      self->host_.emit_event && self->host_.emit_event(self->label_, shell::WindowEvent::CloseRequested);
  return keep ? TRUE : FALSE;
}

void LinuxWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  // Released last: this may be the final reference.
  std::shared_ptr<LinuxWindow> keep = std::move(self->self_);
  // Disconnected first, so that no signal from a view that is still shutting down can reach this
  // object.
  if (self->view_) {
    g_signal_handlers_disconnect_by_data(self->view_, self);
    g_object_set_data(G_OBJECT(self->view_), kWindowKey, nullptr);
  }
  if (self->window_) {
    g_signal_handlers_disconnect_by_data(self->window_, self);
    g_object_set_data(G_OBJECT(self->window_), kWindowKey, nullptr);
  }
  // Cleared before the host is told, so that an operation called from within its callback fails
  // instead of touching dying widgets.
  self->view_ = nullptr;
  self->window_ = nullptr;
  // The host may drop its own reference here; `keep` holds the object, and with it the label
  // passed by reference, until the function ends.
  if (self->host_.destroyed) self->host_.destroyed(self->label_);
}

gboolean LinuxWindow::on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(self->window_, &x, &y);
  gtk_window_get_size(self->window_, &width, &height);
  const base::Point position{x, y};
  const base::Size size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  const bool moved = position != self->last_position_;
  const bool resized = size != self->last_size_;
  self->last_position_ = position;
  self->last_size_ = size;
  self->follow_fit(position, size);
  // GDK's state as of now: the configure of a maximize comes before its state event.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(self->window_));
  const GdkWindowState now = gdk_window != nullptr ? gdk_window_get_state(gdk_window) : self->state_;
  constexpr auto kNotNormal =
      GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED |
                     GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_WITHDRAWN);
  const bool guarded = g_get_monotonic_time() < self->normal_size_guard_until_;
  if ((now & kNotNormal) == 0 && size.width > 0 && size.height > 0 && self->mapped_) {
    if (guarded && self->normal_size_pending_ > 0 && self->normal_size_ && size != *self->normal_size_) {
      --self->normal_size_pending_;
      // Once GTK is done with this configure.
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer link) -> gboolean {
            const auto* weak = static_cast<std::weak_ptr<LinuxWindow>*>(link);
            if (const auto window = weak->lock(); window && window->window_ && window->normal_size_) {
              gtk_window_resize(window->window_, static_cast<int>(window->normal_size_->width),
                                static_cast<int>(window->normal_size_->height));
            }
            return G_SOURCE_REMOVE;
          },
          new std::weak_ptr<LinuxWindow>(self->self_),
          [](gpointer link) { delete static_cast<std::weak_ptr<LinuxWindow>*>(link); });
    } else if (!guarded || (self->normal_size_ && size == *self->normal_size_)) {
      self->normal_size_ = size;
      self->normal_position_ = position;
    }
  } else if ((now & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    self->normal_size_guard_until_ = 0;  // maximized again: its normal size is GTK's to keep
  }
  if (self->host_.emit_event) {
    if (moved) self->host_.emit_event(self->label_, shell::WindowEvent::Moved);
    if (resized) self->host_.emit_event(self->label_, shell::WindowEvent::Resized);
  }
  return FALSE;
}

gboolean LinuxWindow::on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // Kept for the F11 toggle and for snapshot() before the window is realised.
  static_cast<LinuxWindow*>(data)->state_ = event->new_window_state;
  return FALSE;
}

gboolean LinuxWindow::on_key_press_event(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  // Drops Caps Lock, Num Lock and mouse-button bits, which would defeat the exact comparisons
  // below. Lowering the key handles the "W" that Caps Lock produces. This handler runs before the
  // focused widget sees the key: TRUE withholds it from the page, FALSE passes it on.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_w) {
    // The same path as the close button: the core decides.
    gtk_window_close(self->window_);
    return TRUE;
  }
  if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_q) {
    // Does not go through on_delete_event, so no CloseRequested is sent from here.
    if (self->host_.quit) self->host_.quit();
    return TRUE;
  }
  if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_f) {
    self->find_bar_->open();
    return TRUE;
  }
  if ((modifiers == GDK_CONTROL_MASK && key == GDK_KEY_r) || (modifiers == 0 && key == GDK_KEY_F5)) {
    // The key is consumed even without a handler, so the page never receives it.
    if (self->handlers_.reload) self->handlers_.reload();
    return TRUE;
  }
  // Gets the raw event because it applies its own modifier rule, which tolerates Shift.
  if (const auto change = zoom_change_for_key(event)) {
    if (self->handlers_.zoom) self->handlers_.zoom(*change);
    return TRUE;
  }
  if (modifiers == 0 && key == GDK_KEY_F11) {
    // Toggles from the state last reported by the window system, so it also works after the window
    // manager itself changed full screen.
    if (self->state_ & GDK_WINDOW_STATE_FULLSCREEN)
      gtk_window_unfullscreen(self->window_);
    else
      gtk_window_fullscreen(self->window_);
    return TRUE;
  }
  return FALSE;
}

gboolean LinuxWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = request_uri(webkit_navigation_action_get_request(action));
      const bool allow = !self->handlers_.navigation || self->handlers_.navigation(uri);
      if (allow)
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      if (uri.starts_with("https:")) trace_startup("portal-navigation-decided");
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = request_uri(webkit_navigation_action_get_request(action));
      // Never a second window; the core decides what happens to the address.
      webkit_policy_decision_ignore(decision);
      if (self->handlers_.new_window) self->handlers_.new_window(uri);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      const guint status = webkit_uri_response_get_status_code(response);
      if (status == SOUP_STATUS_NO_CONTENT || status == SOUP_STATUS_RESET_CONTENT) return FALSE;
      if (is_attachment(response) ||
          !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* LinuxWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  // window.open() arrives here directly; it is a new-window request like a _blank link.
  if (self->handlers_.new_window)
    self->handlers_.new_window(request_uri(webkit_navigation_action_get_request(action)));
  // With no view returned the engine opens nothing, whether or not a handler took the address.
  return nullptr;
}

gboolean LinuxWindow::on_tls_errors(WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags,
                                    gpointer data) {
  // Handled: no error page that offers to go on anyway. The connecting page reports failures,
  // and a portal page that fails this way goes back to it.
  auto* self = static_cast<LinuxWindow*>(data);
  if (self->handlers_.load_failed)
    (void)self->handlers_.load_failed(
        shell::LoadFailure{uri ? uri : "", shell::LoadErrorKind::Tls, true, self->shown_url()});
  return TRUE;
}

gboolean LinuxWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                     gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  if (!self->handlers_.load_failed) return FALSE;
  // The engine reports failures of the main frame only.
  shell::LoadFailure failure{uri ? uri : "", load_error_kind(error), true, self->shown_url()};
  return self->handlers_.load_failed(failure) ? TRUE : FALSE;
}

void LinuxWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
  auto* self = static_cast<LinuxWindow*>(data);
  // The application ended the process itself, so this is no crash and must not trigger a reload.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // A crashed page comes back by itself, but a page that crashes at once is not retried in a loop.
  const auto now = std::chrono::steady_clock::now();
  // The first crash has no predecessor and is always followed by a reload. The steady clock keeps
  // changes of the system time out of the comparison.
  const bool crashed_recently = self->last_crash_ && now - *self->last_crash_ < std::chrono::seconds(10);
  // Updated even when no reload follows, so the ten seconds count from the latest crash. With
  // crashes at 0, 6 and 14 seconds only the first reloads the page, since the third comes 8
  // seconds after the second.
  self->last_crash_ = now;
  if (!crashed_recently) webkit_web_view_reload(view);
}

std::string window_label_of(WebKitWebView* view) {
  LinuxWindow* window = window_of(view);
  return window ? window->label() : std::string();
}

LinuxWindow* window_of(WebKitWebView* view) {
  // The pointer is not owned and becomes invalid once the window is destroyed, so use it at once
  // and do not store it.
  return view ? static_cast<LinuxWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;
}

}  // namespace corvane::shell::linux_backend
