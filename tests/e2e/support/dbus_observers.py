"""Desktop-side peers for the end-to-end tests, speaking the real D-Bus protocols on a given bus.

- StatusNotifierWatcher: the service tray icons register with; records every registration.
- StatusNotifierPanel: reads a tray item like a panel does (properties, dbusmenu layout) and
  clicks it (Activate, menu "clicked" events).
- NotificationServer: org.freedesktop.Notifications; records every Notify call.
- LauncherEntryRecorder: records com.canonical.Unity.LauncherEntry "Update" signals.

Each opens a connection of its own to the bus address and serves it from a GLib main loop in a
background thread, so tests block freely while peers answer. Results are waited for with
wait_for(predicate, timeout), which re-checks the predicate whenever something was recorded:

    with NotificationServer(address) as server:
        note = server.wait_for(lambda: server.notifications[-1:], timeout=10)[0]
"""
from __future__ import annotations

import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, TypeVar

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

T = TypeVar("T")

SNI_INTERFACE = "org.kde.StatusNotifierItem"
SNI_DEFAULT_PATH = "/StatusNotifierItem"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
DBUSMENU_INTERFACE = "com.canonical.dbusmenu"
NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
LAUNCHER_INTERFACE = "com.canonical.Unity.LauncherEntry"
CALL_TIMEOUT_MS = 10_000


class BusPeer:
    """A private connection to a bus with its own main loop thread. Subclasses set up their
    objects in _setup(connection), which runs on that thread before start() returns."""

    def __init__(self, address: str):
        self.address = address
        self.connection: Gio.DBusConnection | None = None
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._thread: threading.Thread | None = None
        self._changed = threading.Condition()
        self._setup_error: BaseException | None = None

    # ---- life cycle

    def start(self):
        ready = threading.Event()

        def run():
            self._context.push_thread_default()
            try:
                self.connection = Gio.DBusConnection.new_for_address_sync(
                    self.address,
                    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                    | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                    None, None)
                self.connection.set_exit_on_close(False)
                self._setup(self.connection)
            except BaseException as exc:  # reported to start()'s caller
                self._setup_error = exc
                ready.set()
                return
            ready.set()
            self._loop.run()
            self._context.pop_thread_default()

        self._thread = threading.Thread(target=run, name=type(self).__name__, daemon=True)
        self._thread.start()
        if not ready.wait(20):
            raise TimeoutError(f"{type(self).__name__} did not connect to {self.address}")
        if self._setup_error is not None:
            raise self._setup_error
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        def quit_loop():
            self._loop.quit()
            return False

        self._context.invoke_full(GLib.PRIORITY_DEFAULT, quit_loop)
        self._thread.join(10)
        if self.connection is not None and not self.connection.is_closed():
            self.connection.close_sync(None)
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _setup(self, connection: Gio.DBusConnection) -> None:
        pass

    # ---- waiting

    def _notify_changed(self) -> None:
        with self._changed:
            self._changed.notify_all()

    def wait_for(self, predicate: Callable[[], T], timeout: float, what: str = "") -> T:
        """Returns predicate()'s first truthy value; re-checked on every recorded event (and at
        least every 0.1 s, for predicates that look elsewhere). Raises TimeoutError."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = predicate()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"{what or 'condition'} not seen within {timeout:.1f} s")
                self._changed.wait(min(remaining, 0.1))

    def _wait_for_latest(self, records: Callable[[], list[T]], predicate: Callable[[T], bool], timeout: float,
                         what: str) -> T:
        """The latest of records() that predicate accepts, once there is one."""
        def find():
            with self._changed:
                matches = [r for r in records() if predicate(r)]
            return matches[-1] if matches else None
        return self.wait_for(find, timeout, what)

    # ---- helpers

    def _own_name(self, connection: Gio.DBusConnection, name: str) -> None:
        reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "RequestName",
                                     GLib.Variant("(su)", (name, 4)),  # DO_NOT_QUEUE
                                     GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE,
                                     CALL_TIMEOUT_MS, None)
        if reply.unpack()[0] != 1:  # PRIMARY_OWNER
            raise RuntimeError(f"{name} is already owned on {self.address}")

    def name_owner(self, name: str) -> str | None:
        try:
            reply = self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner",
                                              GLib.Variant("(s)", (name,)), GLib.VariantType("(s)"),
                                              Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        except GLib.Error:
            return None
        return reply.unpack()[0]

    def _call(self, bus_name: str, path: str, interface: str, method: str,
              args: GLib.Variant | None, reply_type: str | None = None) -> Any:
        reply = self.connection.call_sync(bus_name, path, interface, method, args,
                                          GLib.VariantType(reply_type) if reply_type else None,
                                          Gio.DBusCallFlags.NO_AUTO_START, CALL_TIMEOUT_MS, None)
        return reply.unpack() if reply is not None else None


def _register(connection: Gio.DBusConnection, path: str, xml: str, method_call, get_property=None) -> None:
    info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    connection.register_object(path, info, method_call, get_property, None)


# --------------------------------------------------------------------------- StatusNotifierWatcher

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


@dataclass(frozen=True)
class RegisteredItem:
    service: str   # the string given to RegisterStatusNotifierItem
    bus_name: str  # where the item lives
    path: str
    sender: str    # unique name of the caller
    owner: str | None  # unique name that owned bus_name when it registered

    @property
    def key(self) -> str:
        return self.bus_name + self.path


class StatusNotifierWatcher(BusPeer):
    """org.kde.StatusNotifierWatcher. `registrations` keeps every call in order (a re-registration
    appears again); `items` holds the items whose bus name is still present."""

    def __init__(self, address: str):
        super().__init__(address)
        self.registrations: list[RegisteredItem] = []
        self.items: list[RegisteredItem] = []
        self.unregistered: list[RegisteredItem] = []

    def _setup(self, connection):
        _register(connection, WATCHER_PATH, WATCHER_XML, self._on_call, self._on_get)
        connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                    "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                                    self._on_owner_changed)
        self._own_name(connection, WATCHER_NAME)

    def _on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
            return
        (service,) = params.unpack()
        if service.startswith("/"):
            bus_name, item_path = sender, service
        else:
            bus_name, item_path = service, SNI_DEFAULT_PATH
        item = RegisteredItem(service, bus_name, item_path, sender, self.name_owner(bus_name))
        if item.owner is None:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown",
                                         f"{bus_name} is not on the bus")
            return
        invocation.return_value(None)
        with self._changed:
            self.registrations.append(item)
            self.items = [i for i in self.items if i.key != item.key] + [item]
            self._changed.notify_all()
        connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (item.key,)))

    def _on_get(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self._changed:
                return GLib.Variant("as", [i.key for i in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def _on_owner_changed(self, connection, sender, path, interface, signal, params):
        name, _old, new = params.unpack()
        if new:
            return
        with self._changed:
            gone = [i for i in self.items if name in (i.bus_name, i.owner)]
            if not gone:
                return
            self.items = [i for i in self.items if i not in gone]
            self.unregistered.extend(gone)
            self._changed.notify_all()
        for item in gone:
            connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemUnregistered",
                                   GLib.Variant("(s)", (item.key,)))

    def find_item(self, bus_name: str | None = None) -> RegisteredItem | None:
        """The most recent item still registered (living at bus_name, if given)."""
        with self._changed:
            matches = [i for i in self.items if bus_name is None or i.bus_name == bus_name]
        return matches[-1] if matches else None

    def wait_for_item(self, timeout: float = 20, bus_name: str | None = None) -> RegisteredItem:
        return self.wait_for(lambda: self.find_item(bus_name), timeout, "a registered StatusNotifierItem")


# --------------------------------------------------------------------------- panel

@dataclass(frozen=True)
class Pixmap:
    width: int
    height: int
    argb: bytes  # ARGB32, network byte order

    def rgba_at(self, x: int, y: int) -> tuple[int, int, int, int]:
        i = (y * self.width + x) * 4
        a, r, g, b = self.argb[i:i + 4]
        return r, g, b, a


@dataclass(frozen=True)
class ToolTip:
    icon_name: str
    icon_pixmaps: list[Pixmap]
    title: str
    description: str


@dataclass
class MenuItem:
    id: int
    type: str          # "standard" or "separator"
    label: str         # as sent, with the access-key underscores
    enabled: bool
    visible: bool
    toggle_type: str   # "", "checkmark" or "radio"
    toggle_state: int  # 0 off, 1 on, -1 unknown
    children: list["MenuItem"] = field(default_factory=list)

    @property
    def text(self) -> str:
        """The label as a menu shows it: "__" is one "_", a single "_" only marks the access key."""
        out, i = [], 0
        while i < len(self.label):
            if self.label[i] == "_":
                if self.label[i + 1:i + 2] == "_":
                    out.append("_")
                    i += 2
                    continue
                i += 1
                continue
            out.append(self.label[i])
            i += 1
        return "".join(out)


def _menu_item(node) -> MenuItem:
    item_id, props, children = node
    return MenuItem(
        id=item_id,
        type=props.get("type", "standard"),
        label=props.get("label", ""),
        enabled=props.get("enabled", True),
        visible=props.get("visible", True),
        toggle_type=props.get("toggle-type", ""),
        toggle_state=props.get("toggle-state", -1),
        children=[_menu_item(child) for child in children],
    )


@dataclass(frozen=True)
class ItemSignal:
    sender: str
    path: str
    interface: str
    name: str
    args: tuple


class StatusNotifierPanel(BusPeer):
    """Reads and clicks StatusNotifierItems like a panel, and records the signals they send. As a
    panel draws each item the watcher announces, it reads its properties then (reads_items);
    one that never does stands for a watcher's claim of a host that is not there."""

    def __init__(self, address: str, reads_items: bool = True):
        super().__init__(address)
        self.signals: list[ItemSignal] = []
        self.reads_items = reads_items
        self.read_keys: set[str] = set()

    def _setup(self, connection):
        for interface in (SNI_INTERFACE, DBUSMENU_INTERFACE):
            connection.signal_subscribe(None, interface, None, None, None, Gio.DBusSignalFlags.NONE,
                                        self._on_signal)
        if self.reads_items:
            connection.signal_subscribe(None, WATCHER_NAME, "StatusNotifierItemRegistered", WATCHER_PATH, None,
                                        Gio.DBusSignalFlags.NONE, self._on_item_registered)
            # A panel that starts late draws the items registered before it.
            threading.Thread(target=self._draw_registered, name="StatusNotifierPanel.start", daemon=True).start()

    def _draw_registered(self) -> None:
        try:
            (keys,) = self._call(WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", (WATCHER_NAME, "RegisteredStatusNotifierItems")), "(v)")
        except GLib.Error:
            return  # no watcher yet
        for key in keys:
            self._draw(key)

    def _on_item_registered(self, connection, sender, path, interface, name, params):
        (key,) = params.unpack()
        # Off the bus thread: the call waits for its reply on this connection.
        threading.Thread(target=self._draw, args=(key,), name="StatusNotifierPanel.draw", daemon=True).start()

    def _draw(self, key: str) -> None:
        bus_name, _, item_path = key.partition("/")
        item = RegisteredItem(key, bus_name, "/" + item_path, "", None)
        try:
            self.properties(item)
        except GLib.Error:
            return  # gone again
        with self._changed:
            self.read_keys.add(key)
            self._changed.notify_all()

    def has_read(self, item: RegisteredItem) -> bool:
        with self._changed:
            return item.key in self.read_keys

    def _on_signal(self, connection, sender, path, interface, name, params):
        with self._changed:
            self.signals.append(ItemSignal(sender, path, interface, name, params.unpack()))
            self._changed.notify_all()

    def signals_named(self, name: str) -> list[ItemSignal]:
        with self._changed:
            return [s for s in self.signals if s.name == name]

    # ---- properties

    def properties(self, item: RegisteredItem) -> dict[str, Any]:
        (values,) = self._call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                               GLib.Variant("(s)", (SNI_INTERFACE,)), "(a{sv})")
        return values

    def property(self, item: RegisteredItem, name: str) -> Any:
        (value,) = self._call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", (SNI_INTERFACE, name)), "(v)")
        return value

    def tooltip(self, item: RegisteredItem) -> ToolTip:
        icon_name, pixmaps, title, description = self.property(item, "ToolTip")
        return ToolTip(icon_name, [Pixmap(w, h, bytes(data)) for w, h, data in pixmaps], title, description)

    def icon_pixmaps(self, item: RegisteredItem) -> list[Pixmap]:
        return [Pixmap(w, h, bytes(data)) for w, h, data in self.property(item, "IconPixmap")]

    # ---- menu

    def menu(self, item: RegisteredItem) -> list[MenuItem]:
        """The top-level entries of the item's menu, in order."""
        path = self.property(item, "Menu")
        _revision, root = self._call(item.bus_name, path, DBUSMENU_INTERFACE, "GetLayout",
                                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return _menu_item(root).children

    def menu_event(self, item: RegisteredItem, menu_id: int, event: str = "clicked") -> None:
        """Sent without waiting for a reply, as panels do: an entry such as Quit may end the
        item's process before its reply leaves."""
        path = self.property(item, "Menu")
        message = Gio.DBusMessage.new_method_call(item.bus_name, path, DBUSMENU_INTERFACE, "Event")
        message.set_body(GLib.Variant("(isvu)", (menu_id, event, GLib.Variant("i", 0), int(time.time()))))
        message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        self.connection.send_message(message, Gio.DBusSendMessageFlags.NONE)
        self.connection.flush_sync(None)

    def click_menu_label(self, item: RegisteredItem, text: str) -> MenuItem:
        """Sends "clicked" to the top-level entry showing `text`; returns that entry."""
        for entry in self.menu(item):
            if entry.type != "separator" and entry.text == text:
                self.menu_event(item, entry.id)
                return entry
        raise LookupError(f"no menu entry {text!r}")

    # ---- clicks on the icon

    def activate(self, item: RegisteredItem, x: int = 0, y: int = 0) -> None:
        self._call(item.bus_name, item.path, SNI_INTERFACE, "Activate", GLib.Variant("(ii)", (x, y)))

    def secondary_activate(self, item: RegisteredItem, x: int = 0, y: int = 0) -> None:
        self._call(item.bus_name, item.path, SNI_INTERFACE, "SecondaryActivate", GLib.Variant("(ii)", (x, y)))

    def context_menu(self, item: RegisteredItem, x: int = 0, y: int = 0) -> None:
        self._call(item.bus_name, item.path, SNI_INTERFACE, "ContextMenu", GLib.Variant("(ii)", (x, y)))


# --------------------------------------------------------------------------- notifications

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
    <signal name="ActivationToken"><arg name="id" type="u"/><arg name="activation_token" type="s"/></signal>
  </interface>
</node>
"""

SERVER_INFORMATION = ("corvane-test-notifications", "Corvane tests", "1.0", "1.2")


@dataclass(frozen=True)
class Notification:
    id: int
    app_name: str
    replaces_id: int
    app_icon: str
    summary: str
    body: str
    actions: list[str]
    hints: dict[str, Any]
    expire_timeout: int
    sender: str


class NotificationServer(BusPeer):
    """org.freedesktop.Notifications. `capabilities` is what GetCapabilities answers: without
    "body-markup" clients must send plain text, with it they must escape it."""

    def __init__(self, address: str, capabilities: tuple[str, ...] = ("body",)):
        super().__init__(address)
        self.capabilities = list(capabilities)
        self.notifications: list[Notification] = []
        self.closed: list[int] = []
        self._next_id = 1

    def _setup(self, connection):
        _register(connection, NOTIFICATIONS_PATH, NOTIFICATIONS_XML, self._on_call)
        self._own_name(connection, NOTIFICATIONS_NAME)

    def _on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", SERVER_INFORMATION))
        elif method == "CloseNotification":
            (notification_id,) = params.unpack()
            invocation.return_value(None)
            with self._changed:
                self.closed.append(notification_id)
                self._changed.notify_all()
            connection.emit_signal(sender, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME, "NotificationClosed",
                                   GLib.Variant("(uu)", (notification_id, 3)))  # closed by a call
        elif method == "Notify":
            app_name, replaces_id, app_icon, summary, body, actions, hints, expire = params.unpack()
            with self._changed:
                notification_id = replaces_id or self._next_id
                if not replaces_id:
                    self._next_id += 1
                self.notifications.append(Notification(notification_id, app_name, replaces_id, app_icon,
                                                       summary, body, list(actions), dict(hints), expire,
                                                       sender))
                self._changed.notify_all()
            invocation.return_value(GLib.Variant("(u)", (notification_id,)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def invoke_action(self, notification: Notification, action_key: str = "default",
                      activation_token: str | None = None) -> None:
        """The user clicks the notification (the body is the "default" action): ActionInvoked
        goes to the client that posted it, after the token that lets it take the focus, when
        there is one (as a server on Wayland sends it)."""
        if activation_token is not None:
            self.connection.emit_signal(notification.sender, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME,
                                        "ActivationToken", GLib.Variant("(us)", (notification.id, activation_token)))
        self.connection.emit_signal(notification.sender, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME, "ActionInvoked",
                                    GLib.Variant("(us)", (notification.id, action_key)))

    def wait_for_notification(self, predicate: Callable[[Notification], bool] = lambda n: True,
                              timeout: float = 10) -> Notification:
        return self._wait_for_latest(lambda: self.notifications, predicate, timeout, "a matching notification")


# --------------------------------------------------------------------------- launcher badge

@dataclass(frozen=True)
class LauncherUpdate:
    sender: str
    path: str
    app_uri: str
    properties: dict[str, Any]

    @property
    def count(self) -> int | None:
        """The number a dock shows, or None when the badge is hidden."""
        if not self.properties.get("count-visible", False):
            return None
        return self.properties.get("count")


class LauncherEntryRecorder(BusPeer):
    """Records every com.canonical.Unity.LauncherEntry "Update" signal on the bus."""

    def __init__(self, address: str):
        super().__init__(address)
        self.updates: list[LauncherUpdate] = []

    def _setup(self, connection):
        connection.signal_subscribe(None, LAUNCHER_INTERFACE, "Update", None, None, Gio.DBusSignalFlags.NONE,
                                    self._on_update)

    def _on_update(self, connection, sender, path, interface, signal, params):
        if params.get_type_string() != "(sa{sv})":
            return
        app_uri, properties = params.unpack()
        with self._changed:
            self.updates.append(LauncherUpdate(sender, path, app_uri, dict(properties)))
            self._changed.notify_all()

    def wait_for_update(self, predicate: Callable[[LauncherUpdate], bool] = lambda u: True,
                        timeout: float = 10) -> LauncherUpdate:
        return self._wait_for_latest(lambda: self.updates, predicate, timeout, "a matching launcher update")
