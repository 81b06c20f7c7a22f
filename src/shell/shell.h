#pragma once
// The seam between the platform-neutral core and a window shell backend.
// Every method may be called from any thread. A backend's windows and trays are UI-thread-only
// objects; the shell hands them out behind the any-thread decorators of ui_thread_window.h and
// ui_thread_tray.h, which run each call on the UI thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/geometry.h"
#include "base/image.h"
#include "base/page_requests.h"
#include "base/result.h"

namespace corvane::shell {

// A page-zoom request from the user (keys or Ctrl+scroll).
enum class ZoomChange { In, Out, Reset };

// Why a top-level load of the web view failed, as far as the core needs to know.
enum class LoadErrorKind {
  Network,    // no connection, refused, reset, timed out, name not found
  Tls,        // the secure connection could not be set up
  Cancelled,  // stopped by the user, by a newer navigation or by the engine
  Policy,     // the load was turned down or became a download
  Other,
};

struct LoadFailure {
  std::string url;
  LoadErrorKind kind = LoadErrorKind::Other;
  bool top_level = true;
  // The page the window still shows, the last one that came in; "" when there is none.
  std::string shown_url;
};

// The web engine's context-menu items that the core decides about; everything else is Other.
enum class ContextMenuItem {
  Reload,
  OpenLinkInNewWindow,
  OpenImageInNewWindow,
  OpenMediaInNewWindow,
  OpenFrameInNewWindow,
  InspectElement,
  Other,
};

enum class ContextMenuDecision {
  Keep,              // the engine's item as it is
  Remove,            // not offered
  Reload,            // replaced by one that calls the reload handler
  NewWindowRequest,  // replaced by one that hands the item's address to the new-window handler
};

enum class WindowEvent {
  CloseRequested,
  Moved,
  Resized,
};

// Handlers that the core installs on the main window's web view. All run on the UI thread.
struct WebViewHandlers {
  // Navigation (top-level and frames): return true to allow.
  std::function<bool(const std::string& url)> navigation;
  // A page asked for a new window; the shell always denies it afterwards.
  std::function<void(const std::string& url)> new_window;
  // The shell's proposal for a new download: given the file name the web engine suggests,
  // returns the destination path. The shell makes no path of its own.
  std::function<std::string(const std::string& suggested)> download_proposal;
  // A download was requested: given the URL and the proposed destination, returns the
  // destination to use (or nullopt to cancel the download).
  std::function<std::optional<std::string>(const std::string& url, const std::string& proposed)>
      download_requested;
  // A download ended.
  std::function<void(const std::string& url, const std::optional<std::string>& path, bool success)>
      download_finished;
  // The user asked to reload the page (the page's context menu, F5, Ctrl+R).
  std::function<void()> reload;
  // What becomes of one of the engine's context-menu items.
  std::function<ContextMenuDecision(ContextMenuItem item)> context_menu;
  // The user asked for a different page zoom.
  std::function<void(ZoomChange change)> zoom;
  // A load failed before a page could show. Return true when the core has taken care of it, so
  // the shell shows no error page of its own.
  std::function<bool(const LoadFailure& failure)> load_failed;
};

struct WindowOptions {
  std::string label;
  std::string url;  // first address
  std::string title;
  base::Size inner_size;
  base::Size min_inner_size;
  bool visible = false;
  int zoom_percent = 100;  // page zoom of the web view
  // Spell checking in editable fields, in these languages ("en_US", "de"); none: off.
  std::vector<std::string> spell_check_languages;
  std::string user_agent;
  std::vector<std::string> init_scripts;  // top frame only, at document start
  // Script that hands a committed top-level document its own token. Page messages must carry
  // the token of the document that posts them; a message without the current one is dropped.
  std::function<std::string(const std::string& token)> document_token_script;
  WebViewHandlers handlers;
};

// What the core reads of a window, taken at one moment, so that the parts agree.
struct WindowSnapshot {
  base::Size inner_size;       // physical pixels
  base::Point outer_position;  // the frame's top-left corner, physical pixels
  // False where the display tells no client where its windows are (Wayland): outer_position
  // then means nothing, and a window cannot be placed either.
  bool position_known = true;
  bool visible = false;  // on screen
  bool focused = false;  // the key window, receiving keyboard input
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  // Set while the size (or the place) is one the shell gave this start to fit the window on
  // the screen, not one the user chose: it is then not the one to remember.
  bool size_fitted = false;
  bool position_fitted = false;
  bool operator==(const WindowSnapshot&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual Status unminimize() = 0;
  // Minimises (iconifies) the window: it stays in the task list, the dock and the overview.
  virtual Status minimize() = 0;
  virtual Status show() = 0;
  // Brings the window to the front with the keyboard focus. `activation_token` (empty: none)
  // is the launcher's or a notification server's proof that the user asked for it, handed to
  // the window system just before the window is presented.
  virtual Status focus(const std::string& activation_token) = 0;
  virtual Status hide() = 0;
  virtual Status navigate(const std::string& url) = 0;
  // Back, as the page menu's, when the history entry before the current one has the address
  // `url`: the engine brings that page back with what was typed into it. Otherwise nothing
  // happens, and it fails.
  virtual Status go_back_to(const std::string& url) = 0;
  virtual Result<std::string> url() = 0;
  // The window's state in one read.
  virtual Result<WindowSnapshot> snapshot() = 0;
  // Page zoom of the web view, 100 being the page's own size.
  virtual Status set_zoom_percent(int percent) = 0;

  // Geometry, for the window-state service (physical pixels).
  virtual Status set_decorations(bool decorated) = 0;
  virtual Status set_position(base::Point p) = 0;
  virtual Status set_size(base::Size s) = 0;
  virtual Status maximize() = 0;
  virtual Status set_fullscreen(bool fullscreen) = 0;
};

enum class MenuEntryKind { Item, CheckItem, Separator };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Down, Up };

struct TrayClick {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

struct TraySpec {
  std::string id;
  base::Image icon;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& id)> on_menu;
  std::function<void(const TrayClick&)> on_click;
  // Called on the UI thread once the backend knows whether a tray host shows the icon, then each
  // time that changes. Until the first call the icon counts as not shown.
  std::function<void(bool hosted)> on_host_changed;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual Status set_checked(const std::string& item_id, bool checked) = 0;
};

// The services and the run loop.
class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the loop; `ready` is called once on the UI thread when it is ready.
  // Returns the exit status given to request_exit.
  virtual int run(std::function<void()> ready) = 0;
  // Ends the loop after the current event. False if the loop is already gone.
  virtual bool request_exit(int status) = 0;
  // Runs `fn` on the UI thread.
  virtual void post(std::function<void()> fn) = 0;

  virtual Result<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;
  virtual std::shared_ptr<Window> find_window(const std::string& label) = 0;
  // Window events of every window, delivered on the UI thread. For CloseRequested,
  // returning true cancels the close.
  virtual void on_window_event(std::function<bool(const std::string& label, WindowEvent event)> handler) = 0;

  virtual Result<std::shared_ptr<Tray>> create_tray(TraySpec definition) = 0;
  virtual std::shared_ptr<Tray> find_tray(const std::string& id) = 0;

  // Dock/launcher badge: a count, or nullopt to remove it.
  virtual Status set_badge(std::optional<std::uint32_t> count) = 0;
  // Fire and forget; the outcome is never reported.
  virtual void post_notification(const std::string& title, const std::string& body) = 0;
  // Called, on any thread, when the user clicks the body of one of our notifications, with the
  // activation token the notification server sent with the click (empty: none).
  virtual void on_notification_clicked(std::function<void(const std::string& activation_token)> handler) = 0;
  // Hands the address to the system's default handler for its scheme, without waiting.
  virtual Status open_outside(const std::string& url) = 0;
  // Starts removing, in the background, what downloads of earlier runs left in `folder` (the
  // Downloads folder). Never touches anything else, nor anything a running download uses.
  virtual void remove_download_leftovers(const std::string& folder) = 0;
  virtual Result<std::vector<base::Rect>> monitors() = 0;

  // Private schemes served by the core. Must be registered before the first window.
  virtual void register_asset_scheme(
      std::function<base::SchemeResponse(const base::SchemeRequest&)> handler) = 0;
  virtual void register_call_scheme(
      std::function<void(const base::SchemeRequest&, base::SchemeResponder)> handler) = 0;
  virtual void register_page_message_handler(
      std::function<void(const base::PageMessage&, base::ScriptRunner)> handler) = 0;
};

}  // namespace corvane::shell
