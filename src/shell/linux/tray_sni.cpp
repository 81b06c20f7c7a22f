#include "shell/linux/tray_sni.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "shell/linux/gobject_ptr.h"
#include "shell/linux/latest_sender.h"
#include "shell/tray_host.h"

namespace corvane::shell::linux_backend {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// A page's burst of count changes makes hosts read the tooltip a few times, the last time
// for its final text.
constexpr std::chrono::milliseconds kTooltipInterval{50};
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>
)xml";

bool is_utf8(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

// The item's pixmap format: ARGB32 in network byte order, i.e. bytes A, R, G, B.
Result<std::vector<std::uint8_t>> to_argb32(const base::Image& image) {
  constexpr std::uint64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
  if (image.width > kMaxSide || image.height > kMaxSide) return fail("tray icon is too large");
  const std::uint64_t bytes = std::uint64_t{image.width} * image.height * 4;
  if (bytes != image.rgba.size()) {
    return fail("tray icon has " + std::to_string(image.rgba.size()) + " bytes for " +
                std::to_string(image.width) + "x" + std::to_string(image.height) + " RGBA pixels");
  }
  std::vector<std::uint8_t> argb(image.rgba.size());
  for (std::size_t i = 0; i < argb.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  return argb;
}

class SniTray;

struct MenuItemRecord {
  SniTray* tray = nullptr;
  shell::MenuEntry entry;
  DbusmenuMenuitem* item = nullptr;  // owned by the menu's root
};

// UI thread only, like the bus callbacks that reach it: the shell hands it to the core behind
// shell::UiThreadTray. Its item and menu stay on the bus for as long as it lives.
class SniTray final : public shell::Tray, public std::enable_shared_from_this<SniTray> {
 public:
  SniTray(shell::TraySpec definition, std::vector<std::uint8_t> argb)
      : spec_(std::move(definition)),
        tooltip_(spec_.tooltip),
        argb_(std::move(argb)),
        tooltip_sender_(kTooltipInterval, [this] { return announce_tooltip(); }) {}
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  Status start();

  Status set_tooltip(const std::string& text) override;
  Status set_checked(const std::string& item_id, bool checked) override;

 private:
  void build_menu();
  void register_with_watcher();
  void ask_for_host();
  // Feeds the host state; tells the core its answer when it changed or first settled.
  void host_event(shell::TrayHostState::Event event);
  void check_menu_exported();
  static void on_menu_introspected(GObject* source, GAsyncResult* result, gpointer link);
  GVariant* icon_pixmap() const;
  GVariant* property(const gchar* name);

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer link);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer link);
  static void on_name_acquired(GDBusConnection*, const gchar* name, gpointer link);
  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer link);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer link);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer link);
  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* signal, GVariant*, gpointer link);
  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer record);
  // A peer other than ourselves read or clicked the item: a host draws it. Followed until it
  // leaves the bus.
  void note_reader(const gchar* sender);
  static void on_reader_vanished(GDBusConnection*, const gchar* name, gpointer link);

  void click(shell::MouseButton button);
  Status announce_tooltip();

  shell::TraySpec spec_;
  std::vector<std::unique_ptr<MenuItemRecord>> records_;
  std::string tooltip_;
  std::vector<std::uint8_t> argb_;
  GObjectPtr<GDBusConnection> connection_;
  RefPtr<GDBusNodeInfo, g_dbus_node_info_ref, g_dbus_node_info_unref> node_info_;
  GObjectPtr<DbusmenuServer> menu_server_;
  GObjectPtr<DbusmenuMenuitem> menu_root_;
  std::string well_known_name_;
  std::string registered_name_;  // the name handed to the watcher, once known
  bool watcher_present_ = false;
  // Whether a host shows the icon; answers are matched to the watcher that was asked, since a
  // watcher can vanish and come back while a call is under way.
  shell::TrayHostState host_;
  bool host_reported_ = false;
  unsigned watcher_generation_ = 0;
  guint host_signals_id_ = 0;
  bool menu_exported_ = false;
  bool menu_check_pending_ = false;
  int menu_checks_ = 0;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  std::map<std::string, guint> readers_;  // unique name -> its name watch
  // Last: it goes first, with any announcement still due.
  LatestSender tooltip_sender_;
};

// What the bus holds instead of the tray: a callback that comes after the tray is gone finds
// nothing and does nothing. GLib frees it once it can no longer call.
using TrayLink = std::weak_ptr<SniTray>;

gpointer new_link(const std::shared_ptr<SniTray>& tray) { return new TrayLink(tray); }
void free_link(gpointer link) { delete static_cast<TrayLink*>(link); }
std::shared_ptr<SniTray> linked_tray(gpointer link) { return static_cast<TrayLink*>(link)->lock(); }

// A call to the watcher: the tray, and which coming of the watcher it went to.
struct WatcherCall {
  TrayLink tray;
  unsigned generation = 0;
};

SniTray::~SniTray() {
  // On the UI thread, where the callbacks run: none reaches the tray after this.
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (host_signals_id_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), host_signals_id_);
  if (own_id_ != 0) g_bus_unown_name(own_id_);
  for (const auto& [name, watch] : readers_) g_bus_unwatch_name(watch);
  if (object_id_ != 0) g_dbus_connection_unregister_object(connection_.get(), object_id_);
  for (const auto& record : records_)
    if (record->item != nullptr) g_signal_handlers_disconnect_by_data(record->item, record.get());
  // The menu's server goes with its last reference below, and with it /MenuBar.
}

Status SniTray::start() {
  GErrorSlot bus_error;
  connection_ =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, bus_error.out()));
  if (!connection_) return fail(std::string("no session bus: ") + bus_error.message());

  GErrorSlot xml_error;
  node_info_ = decltype(node_info_)::adopt(g_dbus_node_info_new_for_xml(kItemIntrospection, xml_error.out()));
  if (!node_info_) return fail(std::string("tray interface: ") + xml_error.message());

  static const GDBusInterfaceVTable vtable = {
      &SniTray::on_method_call, &SniTray::on_get_property, nullptr, {}};
  GErrorSlot export_error;
  object_id_ =
      g_dbus_connection_register_object(connection_.get(), kItemPath, node_info_->interfaces[0], &vtable,
                                        new_link(shared_from_this()), free_link, export_error.out());
  if (object_id_ == 0) {
    return fail(std::string("cannot export the tray icon: ") + export_error.message());
  }

  build_menu();

  well_known_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  own_id_ = g_bus_own_name_on_connection(connection_.get(), well_known_name_.c_str(),
                                         G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &SniTray::on_name_acquired,
                                         &SniTray::on_name_lost, new_link(shared_from_this()), free_link);
  // A host (panel) that comes or goes while the watcher stays says so with these signals.
  host_signals_id_ = g_dbus_connection_signal_subscribe(
      connection_.get(), kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &SniTray::on_watcher_signal, new_link(shared_from_this()), free_link);
  watch_id_ = g_bus_watch_name_on_connection(connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &SniTray::on_watcher_appeared, &SniTray::on_watcher_vanished,
                                             new_link(shared_from_this()), free_link);
  return {};
}

void SniTray::build_menu() {
  menu_root_ = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
  for (const shell::MenuEntry& entry : spec_.menu) {
    auto record = std::make_unique<MenuItemRecord>();
    record->tray = this;
    record->entry = entry;
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.kind == shell::MenuEntryKind::Separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(entry.label).c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      if (entry.kind == shell::MenuEntryKind::CheckItem) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                         : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&SniTray::on_item_activated),
                       record.get());
    }
    dbusmenu_menuitem_child_append(menu_root_.get(), item);
    g_object_unref(item);  // the root holds it now
    record->item = item;
    records_.push_back(std::move(record));
  }
  menu_server_ = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(menu_server_.get(), menu_root_.get());
}

void SniTray::register_with_watcher() {
  if (!watcher_present_ || registered_name_.empty()) return;
  // The menu server exports /MenuBar only once its own bus lookup has come back. A panel reads
  // the menu as soon as we register, so register only once the menu answers.
  if (!menu_exported_) {
    check_menu_exported();
    return;
  }
  // The answer tells whether the icon is shown; then whether a host is there to show it.
  g_dbus_connection_call(
      connection_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", registered_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
        GErrorSlot error;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
        if (reply != nullptr) g_variant_unref(reply);
        const auto tray = call->tray.lock();
        if (!tray || call->generation != tray->watcher_generation_) return;
        if (reply == nullptr) {
          tray->host_event(shell::TrayHostState::Event::RegistrationRefused);
          return;
        }
        tray->host_event(shell::TrayHostState::Event::Registered);
        tray->ask_for_host();
      },
      new WatcherCall{weak_from_this(), watcher_generation_});
}

void SniTray::ask_for_host() {
  g_dbus_connection_call(
      connection_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        // A watcher that cannot tell is trusted to show the icon.
        bool present = true;
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            present = g_variant_get_boolean(value) != FALSE;
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        const auto tray = call->tray.lock();
        if (!tray || call->generation != tray->watcher_generation_) return;
        tray->host_event(present ? shell::TrayHostState::Event::HostPresent
                                 : shell::TrayHostState::Event::HostAbsent);
      },
      new WatcherCall{weak_from_this(), watcher_generation_});
}

void SniTray::host_event(shell::TrayHostState::Event event) {
  const auto changed = host_.apply(event);
  // The first answer is told even when it is "not shown", so the core knows it is settled; a
  // watcher that has only just appeared settles nothing yet.
  if (!changed && (host_reported_ || event == shell::TrayHostState::Event::WatcherAppeared)) return;
  host_reported_ = true;
  if (spec_.on_host_changed) spec_.on_host_changed(host_.hosted());
}

void SniTray::check_menu_exported() {
  if (menu_check_pending_) return;
  menu_check_pending_ = true;
  ++menu_checks_;
  // Asked through the bus, as a panel would, so that the answer proves the export.
  g_dbus_connection_call(connection_.get(), g_dbus_connection_get_unique_name(connection_.get()), kMenuPath,
                         "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &SniTray::on_menu_introspected,
                         new_link(shared_from_this()));
}

void SniTray::on_menu_introspected(GObject* source, GAsyncResult* result, gpointer link) {
  const auto tray = linked_tray(link);
  free_link(link);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!tray) {
    if (reply != nullptr) g_variant_unref(reply);
    return;
  }
  tray->menu_check_pending_ = false;
  if (reply != nullptr) {
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    tray->menu_exported_ =
        xml != nullptr && std::string_view(xml).find(kMenuInterface) != std::string_view::npos;
    g_variant_unref(reply);
  }
  // Give up waiting after about two seconds: an icon with a late menu beats no icon.
  constexpr int kMaxMenuChecks = 200;
  if (!tray->menu_exported_ && tray->menu_checks_ < kMaxMenuChecks) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 10,
        [](gpointer retry) -> gboolean {
          if (const auto later = linked_tray(retry)) later->register_with_watcher();
          return G_SOURCE_REMOVE;
        },
        new_link(tray), free_link);
    return;
  }
  tray->menu_exported_ = true;
  tray->register_with_watcher();
}

GVariant* SniTray::icon_pixmap() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (!argb_.empty()) {
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(spec_.icon.width),
                          static_cast<gint32>(spec_.icon.height),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

GVariant* SniTray::property(const gchar* name) {
  const std::string_view key(name);
  const auto empty_pixmaps = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
  if (key == "Category") return g_variant_new_string("ApplicationStatus");
  if (key == "Id") return g_variant_new_string(std::string(config::kPackageName).c_str());
  if (key == "Title") return g_variant_new_string(std::string(config::kProductName).c_str());
  if (key == "Status") return g_variant_new_string("Active");
  if (key == "WindowId") return g_variant_new_int32(0);
  if (key == "IconThemePath" || key == "IconName" || key == "OverlayIconName" || key == "AttentionIconName" ||
      key == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (key == "IconPixmap") return icon_pixmap();
  if (key == "OverlayIconPixmap" || key == "AttentionIconPixmap") return empty_pixmaps();
  if (key == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip_.c_str(), "");
  }
  if (key == "ItemIsMenu") return g_variant_new_boolean(spec_.menu_on_left_click);
  if (key == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void SniTray::click(shell::MouseButton button) {
  if (!spec_.on_click) return;
  shell::TrayClick event;
  event.kind = shell::TrayClick::Kind::Click;
  event.button = button;
  event.state = shell::MouseButtonState::Up;
  spec_.on_click(event);
}

void SniTray::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer link) {
  // Answer first: the handler may take a while (it brings the window up).
  const std::string sender = g_dbus_method_invocation_get_sender(invocation) != nullptr
                                 ? g_dbus_method_invocation_get_sender(invocation)
                                 : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const auto tray = linked_tray(link);
  if (!tray) return;
  tray->note_reader(sender.c_str());
  const std::string_view name(method);
  if (name == "Activate") {
    tray->click(shell::MouseButton::Left);
  } else if (name == "SecondaryActivate") {
    tray->click(shell::MouseButton::Middle);
  } else if (name == "ContextMenu") {
    tray->click(shell::MouseButton::Right);
  }
  // Scroll means nothing to this icon.
}

GVariant* SniTray::on_get_property(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer link) {
  const auto tray = linked_tray(link);
  if (tray) tray->note_reader(sender);
  GVariant* value = tray ? tray->property(name) : nullptr;
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  }
  return value;
}

void SniTray::on_name_acquired(GDBusConnection*, const gchar* name, gpointer link) {
  const auto tray = linked_tray(link);
  if (!tray) return;
  tray->registered_name_ = name;
  tray->register_with_watcher();
}

void SniTray::on_name_lost(GDBusConnection* connection, const gchar*, gpointer link) {
  // Watchers also accept the unique name, so the icon still shows without the well-known one.
  const auto tray = linked_tray(link);
  if (!tray || connection == nullptr || g_dbus_connection_is_closed(connection)) return;
  const gchar* unique = g_dbus_connection_get_unique_name(connection);
  if (unique == nullptr || tray->registered_name_ == unique) return;
  tray->registered_name_ = unique;
  tray->register_with_watcher();
}

void SniTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer link) {
  const auto tray = linked_tray(link);
  if (!tray) return;
  tray->watcher_present_ = true;
  ++tray->watcher_generation_;
  tray->host_event(shell::TrayHostState::Event::WatcherAppeared);
  tray->register_with_watcher();
}

void SniTray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer link) {
  const auto tray = linked_tray(link);
  if (!tray) return;
  tray->watcher_present_ = false;
  ++tray->watcher_generation_;
  tray->host_event(shell::TrayHostState::Event::WatcherVanished);
}

void SniTray::on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* signal, GVariant*, gpointer link) {
  const auto tray = linked_tray(link);
  if (!tray || !tray->watcher_present_) return;
  const std::string_view name(signal);
  if (name == "StatusNotifierHostRegistered") {
    tray->host_event(shell::TrayHostState::Event::HostPresent);
  } else if (name == "StatusNotifierHostUnregistered") {
    // Another host may still be there: the watcher's property says.
    tray->ask_for_host();
  }
}

void SniTray::note_reader(const gchar* sender) {
  if (sender == nullptr || *sender != ':') return;
  const gchar* own = g_dbus_connection_get_unique_name(connection_.get());
  if (own != nullptr && std::string_view(sender) == own) return;
  if (readers_.contains(sender)) return;
  readers_[sender] =
      g_bus_watch_name_on_connection(connection_.get(), sender, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                     &SniTray::on_reader_vanished, new_link(shared_from_this()), free_link);
  host_event(shell::TrayHostState::Event::ItemRead);
}

void SniTray::on_reader_vanished(GDBusConnection*, const gchar* name, gpointer link) {
  const auto tray = linked_tray(link);
  if (!tray) return;
  const auto it = tray->readers_.find(name);
  if (it == tray->readers_.end()) return;
  // Not unwatched here: GLib frees the watch's link once this callback has returned.
  const guint watch = it->second;
  tray->readers_.erase(it);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer id) -> gboolean {
        g_bus_unwatch_name(GPOINTER_TO_UINT(id));
        return G_SOURCE_REMOVE;
      },
      GUINT_TO_POINTER(watch), nullptr);
  if (tray->readers_.empty()) tray->host_event(shell::TrayHostState::Event::ReadersGone);
}

void SniTray::on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* record = static_cast<MenuItemRecord*>(data);
  // A panel may still send events for a greyed-out entry; it must do nothing.
  if (dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED) == FALSE) return;
  if (record->tray->spec_.on_menu) record->tray->spec_.on_menu(record->entry.id);
}

Status SniTray::set_tooltip(const std::string& text) {
  if (!is_utf8(text)) return fail("tray tooltip is not valid UTF-8");
  // Pages repeat the same count; an unchanged tooltip would only make every host read it again.
  if (tooltip_ == text) return {};
  tooltip_ = text;
  // Hosts read the new text from the property whenever they like; only the signal that makes
  // them read it waits.
  return tooltip_sender_.changed();
}

Status SniTray::announce_tooltip() {
  g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                nullptr);
  return {};
}

Status SniTray::set_checked(const std::string& item_id, bool checked) {
  for (const auto& record : records_) {
    if (record->entry.kind != shell::MenuEntryKind::CheckItem || record->entry.id != item_id) {
      continue;
    }
    dbusmenu_menuitem_property_set_int(
        record->item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
        checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    return {};
  }
  return fail("the tray menu has no check item \"" + item_id + "\"");
}

}  // namespace

std::string dbusmenu_label(const std::string& label) {
  std::string out;
  out.reserve(label.size());
  for (const char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

Result<std::shared_ptr<shell::Tray>> create_sni_tray(shell::TraySpec definition) {
  if (!is_utf8(definition.tooltip)) return fail("tray tooltip is not valid UTF-8");
  for (const shell::MenuEntry& entry : definition.menu) {
    if (!is_utf8(entry.label)) return fail("tray menu label is not valid UTF-8: " + entry.id);
  }
  auto argb = to_argb32(definition.icon);
  if (!argb) return fail(argb.error());

  auto tray = std::make_shared<SniTray>(std::move(definition), std::move(*argb));
  if (auto started = tray->start(); !started) return fail(started.error());
  return std::shared_ptr<shell::Tray>(tray);
}

}  // namespace corvane::shell::linux_backend
