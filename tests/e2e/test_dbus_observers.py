"""The D-Bus observers checked against independent peers on a private bus: a tray icon made with
the real libdbusmenu, notifications sent through the real libnotify, and gdbus calls."""
import os
import select
import signal
import subprocess
import sys
import textwrap

import pytest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from support.dbus_observers import (  # noqa: E402
    LauncherEntryRecorder,
    NotificationServer,
    StatusNotifierPanel,
    StatusNotifierWatcher,
)
from support.host import end_group, ends_with_this_run, start_session_bus  # noqa: E402


@pytest.fixture
def bus(tmp_path):
    """A private session bus; yields its address."""
    proc, address = start_session_bus(tmp_path / "bus", subprocess.DEVNULL)
    yield address
    end_group(proc)


class Peer:
    """A python program on the bus that prints one line per event it sees."""

    def __init__(self, address: str, source: str):
        self.proc = subprocess.Popen(ends_with_this_run([sys.executable, "-u", "-c", textwrap.dedent(source)]),
                                     env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def read_line(self, timeout: float = 10) -> str:
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError("the peer printed nothing")
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the peer ended: " + self.proc.stderr.read())
        return line.strip()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


def gdbus(address: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["gdbus", *args[:1], "--address", address, *args[1:]],
                          capture_output=True, text=True, timeout=20)


# A tray icon in the usual shape: an item object, a libdbusmenu menu at /MenuBar, registration
# with the watcher. Activate changes the tooltip and announces it, as an unread count would.
TRAY_PEER = r"""
    import os, gi
    gi.require_version("Gio", "2.0"); gi.require_version("Dbusmenu", "0.4")
    from gi.repository import Gio, GLib, Dbusmenu

    XML = '''<node><interface name="org.kde.StatusNotifierItem">
      <property name="Id" type="s" access="read"/>
      <property name="IconPixmap" type="a(iiay)" access="read"/>
      <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
      <property name="Menu" type="o" access="read"/>
      <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
      <signal name="NewToolTip"/></interface></node>'''
    state = {"tooltip": "Peer"}
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def get(conn, sender, path, iface, name):
        if name == "Id": return GLib.Variant("s", "peer")
        # 2x1: opaque red, half-transparent blue, as ARGB32 in network order
        if name == "IconPixmap": return GLib.Variant("a(iiay)", [(2, 1, bytes([255, 255, 0, 0, 128, 0, 0, 255]))])
        if name == "ToolTip": return GLib.Variant("(sa(iiay)ss)", ("", [], state["tooltip"], ""))
        if name == "Menu": return GLib.Variant("o", "/MenuBar")

    def call(conn, sender, path, iface, method, params, inv):
        inv.return_value(None)
        print("activate", *params.unpack())
        state["tooltip"] = "Peer - 2 unread"
        conn.emit_signal(None, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "NewToolTip", None)

    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object("/StatusNotifierItem", info, call, get, None)

    root = Dbusmenu.Menuitem.new()
    def add(**props):
        item = Dbusmenu.Menuitem.new()
        for key, value in props.items():
            key = key.replace("_", "-")
            if isinstance(value, bool): item.property_set_bool(key, value)
            elif isinstance(value, int): item.property_set_int(key, value)
            else: item.property_set(key, value)
        item.connect("item-activated", lambda i, t: print("clicked", i.property_get("label")))
        root.child_append(item)
    add(label="Open Peer")
    add(type="separator")
    add(label="Start _with__it", toggle_type="checkmark", toggle_state=1)
    add(label="Version 9", enabled=False)
    server = Dbusmenu.Server.new("/MenuBar")
    server.set_root(root)

    name = "org.kde.StatusNotifierItem-%d-1" % os.getpid()
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (name, 4)), None, 0, -1, None)
    bus.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                  "RegisterStatusNotifierItem", GLib.Variant("(s)", (name,)), None, 0, -1, None)
    print("ready", name, bus.get_unique_name())
    GLib.MainLoop().run()
"""


def test_watcher_and_panel_against_a_libdbusmenu_tray(bus):
    with StatusNotifierWatcher(bus) as watcher, StatusNotifierPanel(bus) as panel:
        peer = Peer(bus, TRAY_PEER)
        try:
            _, name, unique = peer.read_line().split()
            item = watcher.wait_for_item(timeout=10)
            assert (item.bus_name, item.path, item.sender, item.owner) == \
                (name, "/StatusNotifierItem", unique, unique)

            assert panel.properties(item)["Id"] == "peer"
            assert panel.tooltip(item).title == "Peer"
            (pixmap,) = panel.icon_pixmaps(item)
            assert (pixmap.width, pixmap.height) == (2, 1)
            assert pixmap.rgba_at(0, 0) == (255, 0, 0, 255)
            assert pixmap.rgba_at(1, 0) == (0, 0, 255, 128)

            menu = panel.menu(item)
            assert [(e.type, e.text, e.enabled, e.toggle_type, e.toggle_state) for e in menu] == [
                ("standard", "Open Peer", True, "", -1),
                ("separator", "", True, "", -1),
                ("standard", "Start with_it", True, "checkmark", 1),
                ("standard", "Version 9", False, "", -1),
            ]
            assert menu[2].label == "Start _with__it"

            panel.click_menu_label(item, "Open Peer")
            assert peer.read_line() == "clicked Open Peer"

            panel.activate(item)
            assert peer.read_line() == "activate 0 0"
            panel.wait_for(lambda: panel.signals_named("NewToolTip"), 10, "NewToolTip")
            assert panel.tooltip(item).title == "Peer - 2 unread"
        finally:
            peer.stop()
        watcher.wait_for(lambda: watcher.unregistered, 10, "the item to go with its process")
        assert watcher.items == []
        assert [r.bus_name for r in watcher.registrations] == [name]


def test_watcher_answers_hosts_and_refuses_names_not_on_the_bus(bus):
    with StatusNotifierWatcher(bus):
        shown = gdbus(bus, "call", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                      "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                      "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered")
        assert shown.stdout.strip() == "(<true>,)"
        refused = gdbus(bus, "call", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                        "/StatusNotifierWatcher", "--method",
                        "org.kde.StatusNotifierWatcher.RegisterStatusNotifierItem", "org.example.Nobody")
        assert refused.returncode != 0
        assert "ServiceUnknown" in refused.stderr


NOTIFY_PEER = r"""
    import gi
    gi.require_version("Notify", "0.7")
    from gi.repository import Notify, GLib
    Notify.init("Peer App")
    print("caps", ",".join(Notify.get_server_caps()))
    n = Notify.Notification.new("Peer title", "Saved a&b.txt", None)
    n.set_hint("desktop-entry", GLib.Variant("s", "peer-app"))
    n.set_hint("suppress-sound", GLib.Variant("b", True))
    n.show()
    print("shown", n.get_property("id"))
    n.close()
    print("closed")
"""


def test_notification_server_records_what_libnotify_sends(bus):
    with NotificationServer(bus, capabilities=("body", "persistence")) as server:
        peer = Peer(bus, NOTIFY_PEER)
        try:
            assert peer.read_line() == "caps body,persistence"
            shown_id = int(peer.read_line().split()[1])
            assert peer.read_line() == "closed"
        finally:
            peer.stop()
        note = server.wait_for_notification(timeout=5)
        assert (note.id, note.app_name, note.summary, note.body, note.actions) == \
            (shown_id, "Peer App", "Peer title", "Saved a&b.txt", [])
        assert note.hints["desktop-entry"] == "peer-app"
        assert note.hints["suppress-sound"] is True
        assert server.closed == [shown_id]

        info = gdbus(bus, "call", "--dest", "org.freedesktop.Notifications", "--object-path",
                     "/org/freedesktop/Notifications", "--method",
                     "org.freedesktop.Notifications.GetServerInformation")
        assert info.stdout.strip() == \
            "('corvane-test-notifications', 'Corvane tests', '1.0', '1.2')"


def test_launcher_recorder_reads_counts_and_hidden_badges(bus):
    sender = Gio.DBusConnection.new_for_address_sync(
        bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    with LauncherEntryRecorder(bus) as recorder:
        def emit(args: GLib.Variant):
            sender.emit_signal(None, "/com/canonical/unity/launcherentry/1",
                               "com.canonical.Unity.LauncherEntry", "Update", args)

        emit(GLib.Variant("(sa{sv})", ("application://peer.desktop",
                                       {"count": GLib.Variant("x", 3),
                                        "count-visible": GLib.Variant("b", True)})))
        emit(GLib.Variant("(s)", ("unexpected",)))  # another signature: not a badge update
        emit(GLib.Variant("(sa{sv})", ("application://peer.desktop",
                                       {"count": GLib.Variant("x", 0),
                                        "count-visible": GLib.Variant("b", False)})))
        sender.flush_sync(None)
        recorder.wait_for(lambda: len(recorder.updates) == 2, 10, "two updates")
        shown, hidden = recorder.updates
        assert (shown.app_uri, shown.path, shown.sender, shown.count) == \
            ("application://peer.desktop", "/com/canonical/unity/launcherentry/1",
             sender.get_unique_name(), 3)
        assert hidden.count is None
    sender.close_sync(None)


def test_wait_for_gives_up_after_its_timeout(bus):
    with LauncherEntryRecorder(bus) as recorder:
        with pytest.raises(TimeoutError):
            recorder.wait_for_update(timeout=0.3)
