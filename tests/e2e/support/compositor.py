"""Wayland desktops for the end-to-end tests. GNOME's compositor: mutter run headless as a
Wayland display in a test's private session, and a keyboard on its seat through mutter's
remote-desktop interface (KDE's is in support.kwin).

A headless seat has no keyboard until a remote-desktop session sends its first key, and without
one the compositor focuses nothing: GTK never reports a window active. The keyboard's session
lives as long as its bus connection, so a test holds one RemoteKeyboard for its whole length.
"""
from __future__ import annotations

import os
import subprocess
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from support.accessibility import ScreenReader  # noqa: E402
from support.dbus_observers import BusPeer  # noqa: E402
from support.host import end_group, ends_with_this_run  # noqa: E402
from support.other_app import OtherApp  # noqa: E402
from support.polling import wait_until  # noqa: E402

WAYLAND_DISPLAY = "corvane-wl"
MONITOR = "1280x800"
REMOTE_DESKTOP_NAME = "org.gnome.Mutter.RemoteDesktop"
REMOTE_DESKTOP_PATH = "/org/gnome/Mutter/RemoteDesktop"


class Mutter:
    """mutter --headless --wayland on the test's bus, its socket in runtime_dir."""

    name = "gnome"
    size = tuple(int(n) for n in MONITOR.split("x"))

    def __init__(self, runtime_dir: Path, bus_address: str, home: Path, log_path: Path):
        self.runtime_dir = runtime_dir
        self.socket = runtime_dir / WAYLAND_DISPLAY
        home.mkdir(mode=0o700, exist_ok=True)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(home),
            "XDG_RUNTIME_DIR": str(runtime_dir),
            "DBUS_SESSION_BUS_ADDRESS": bus_address,
            # Its defaults (the key bindings among them), and no settings daemon to start.
            "GSETTINGS_BACKEND": "memory",
        }
        self.log_path = log_path
        self.proc: subprocess.Popen | None = None

    def start(self, timeout: float = 60) -> "Mutter":
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ends_with_this_run(["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", MONITOR,
                                    "--wayland-display", WAYLAND_DISPLAY]),
                env=self.env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)

        def listening() -> bool:
            if self.proc.poll() is not None:
                raise AssertionError(f"mutter ended with {self.proc.poll()}: {self.log()[-3000:]}")
            return self.socket.is_socket()

        wait_until(listening, "mutter's Wayland socket", timeout)
        # Its socket comes up before its bus names.
        bus = Gio.DBusConnection.new_for_address_sync(
            self.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            def owned() -> bool:
                listening()
                return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", GLib.Variant("(s)", (REMOTE_DESKTOP_NAME,)),
                                     GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 10_000, None).unpack()[0]

            wait_until(owned, "mutter's remote-desktop interface on the bus", timeout)
        finally:
            bus.close_sync(None)
        return self

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def client_env(self) -> dict[str, str]:
        """What a Wayland client of this compositor needs (X11 left out)."""
        return {"WAYLAND_DISPLAY": WAYLAND_DISPLAY, "GDK_BACKEND": "wayland", "XDG_RUNTIME_DIR": str(self.runtime_dir)}

    def stop(self) -> None:
        end_group(self.proc)

    def keyboard(self) -> "RemoteKeyboard":
        return RemoteKeyboard(self.env["DBUS_SESSION_BUS_ADDRESS"]).start()


# X keysyms of the keys the tests press; a single printable character stands for itself.
KEYSYMS = {
    "shift": 0xFFE1, "ctrl": 0xFFE3, "alt": 0xFFE9, "super": 0xFFEB,
    "Return": 0xFF0D, "Escape": 0xFF1B, "Tab": 0xFF09, "BackSpace": 0xFF08, "Menu": 0xFF67,
    "Up": 0xFF52, "Down": 0xFF54, "Left": 0xFF51, "Right": 0xFF53,
    "F5": 0xFFC2, "F10": 0xFFC7, "F11": 0xFFC8,
}


def keysym(name: str) -> int:
    if name in KEYSYMS:
        return KEYSYMS[name]
    if len(name) == 1 and 0x20 <= ord(name) < 0x7F:
        return ord(name)
    raise ValueError(f"no keysym known for {name!r}")


class RemoteKeyboard(BusPeer):
    """A keyboard on mutter's seat: press("ctrl+w"), type_text("harbour")."""

    def __init__(self, address: str):
        super().__init__(address)
        self.session_path = ""

    def _setup(self, connection):
        (self.session_path,) = self._call(REMOTE_DESKTOP_NAME, REMOTE_DESKTOP_PATH, REMOTE_DESKTOP_NAME,
                                          "CreateSession", None, "(o)")
        self._session("Start")
        # The seat gains its keyboard with the first key; a lone Shift changes nothing else.
        self._key(KEYSYMS["shift"], True)
        self._key(KEYSYMS["shift"], False)

    def _session(self, method: str, args: GLib.Variant | None = None) -> None:
        self._call(REMOTE_DESKTOP_NAME, self.session_path, REMOTE_DESKTOP_NAME + ".Session", method, args)

    def _key(self, sym: int, down: bool) -> None:
        self._session("NotifyKeyboardKeysym", GLib.Variant("(ub)", (sym, down)))

    def press(self, *combos: str) -> None:
        """Each combo ("ctrl+shift+Return", "Escape") in turn: modifiers down, key down and up,
        modifiers up."""
        for combo in combos:
            syms = [keysym(part) for part in combo.split("+")]
            for sym in syms:
                self._key(sym, True)
            for sym in reversed(syms):
                self._key(sym, False)

    def type_text(self, text: str) -> None:
        self.press(*text)


def set_activation_environment(bus_address: str, variables: dict[str, str]) -> None:
    """Sets variables in the environment of the services the bus starts from now on."""
    bus = Gio.DBusConnection.new_for_address_sync(
        bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "UpdateActivationEnvironment", GLib.Variant("(a{ss})", (variables,)), None,
                      Gio.DBusCallFlags.NONE, 10_000, None)
    finally:
        bus.close_sync(None)


class WaylandSession:
    """What a test on a Wayland desktop holds: the launcher of its apps (launcher), the
    compositor (GNOME's Mutter or KDE's KWin, support.kwin), a keyboard on its seat (keyboard),
    an AT-SPI reader (reader), and the other applications it opened (other_app())."""

    def __init__(self, launcher, compositor, artifacts: Path):
        self.launcher = launcher
        self.compositor = compositor
        self.artifacts = artifacts
        self.keyboard: RemoteKeyboard | None = None
        self.reader: ScreenReader | None = None
        self._others = []

    def client_env(self) -> dict[str, str]:
        env = {k: v for k, v in self.launcher.env.items() if k != "NO_AT_BRIDGE"}
        env.update(self.compositor.client_env())
        return env

    @property
    def desktop(self) -> str:
        return self.compositor.name

    def start(self) -> None:
        self.compositor.start()
        self.keyboard = self.compositor.keyboard()
        self.reader = ScreenReader(self.client_env(), self.artifacts / "atspi-reader.log").start()

    def other_app(self, title: str | None = None):
        """Another application's window, opened over whatever is there, once it has the focus."""
        other = OtherApp(self.client_env(), self.artifacts / f"other{len(self._others) + 1}.log",
                         **({"title": title} if title else {}))
        self._others.append(other)
        other.start()
        other.wait_active(True)
        return other

    # What the user does with the desktop's own keys (GNOME) or window menu (KDE, asked
    # through KWin's scripting instead).
    def minimise(self, app) -> None:
        if self.desktop == "gnome":
            self.keyboard.press("super+h")
        else:
            self.compositor.minimise(app.pid)

    def maximise(self, app, on: bool = True) -> None:
        if self.desktop == "gnome":
            self.keyboard.press("super+Up" if on else "super+Down")
        else:
            self.compositor.maximise(app.pid, on)

    def stop(self) -> None:
        self.launcher.close()
        for other in self._others:
            other.stop()
        for part in (self.reader, self.keyboard):
            if part is not None:
                part.stop()
        self.compositor.stop()
