"""KDE Plasma's compositor for the end-to-end tests: kwin_wayland run headless (--virtual) as a
Wayland display in a test's private session, a keyboard on its seat through KWin's own fake-input
protocol, and the windows as KWin sees them through its D-Bus interface.

The packaged kwin_wayland carries a file capability (cap_sys_resource) that a machine without
it refuses to execute, so a plain copy of the binary runs instead. KWIN_WAYLAND_NO_PERMISSION_CHECKS
lets a client that KWin did not start use org_kde_kwin_fake_input.
"""
from __future__ import annotations

import os
import shutil
import socket
import struct
import subprocess
import threading
import time
import uuid
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from support.host import end_group, ends_with_this_run  # noqa: E402
from support.polling import wait_until  # noqa: E402

KWIN = "/usr/bin/kwin_wayland"
KWIN_NAME = "org.kde.KWin"
KDED_NAME = "org.kde.kded5"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
CALL_TIMEOUT_MS = 10_000


def _bus(address: str) -> Gio.DBusConnection:
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def _has_owner(bus: Gio.DBusConnection, name: str) -> bool:
    return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE,
                         CALL_TIMEOUT_MS, None).unpack()[0]


class KWin:
    """kwin_wayland --virtual on the test's bus, its socket in runtime_dir."""

    name = "kde"

    def __init__(self, runtime_dir: Path, bus_address: str, home: Path, log_path: Path, display: str,
                 size: tuple[int, int], kept_log: Path | None = None):
        """log_path: where KWin writes (its scripts answer there, so it is the run's own);
        kept_log: where it is copied when KWin stops."""
        self.runtime_dir = runtime_dir
        self.display = display
        self.size = size
        self.socket = runtime_dir / display
        home.mkdir(mode=0o700, exist_ok=True)
        self.home = home
        self.bus_address = bus_address
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(home),
            "XDG_RUNTIME_DIR": str(runtime_dir),
            "DBUS_SESSION_BUS_ADDRESS": bus_address,
            "KWIN_WAYLAND_NO_PERMISSION_CHECKS": "1",
            # Its scripts' print() lands in the log, where window_of() reads it.
            "QT_LOGGING_RULES": "kwin_scripting.debug=true",
            "QT_QPA_PLATFORM": "offscreen",
        }
        self.log_path = log_path
        self.kept_log = kept_log
        self.proc: subprocess.Popen | None = None
        self._bus: Gio.DBusConnection | None = None
        self._lock = threading.Lock()

    def start(self, timeout: float = 60) -> "KWin":
        binary = self.home / "kwin_wayland"
        shutil.copyfile(KWIN, binary)
        binary.chmod(0o755)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ends_with_this_run([str(binary), "--virtual", "--no-lockscreen", "--width", str(self.size[0]),
                                    "--height", str(self.size[1]), "--socket", self.display]),
                env=self.env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)
        self._bus = _bus(self.bus_address)

        def up() -> bool:
            if self.proc.poll() is not None:
                raise AssertionError(f"kwin_wayland ended with {self.proc.poll()}: {self.log()[-3000:]}")
            return self.socket.is_socket() and _has_owner(self._bus, KWIN_NAME)

        wait_until(up, "kwin_wayland's socket and bus name", timeout)
        return self

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def client_env(self) -> dict[str, str]:
        return {"WAYLAND_DISPLAY": self.display, "GDK_BACKEND": "wayland", "XDG_RUNTIME_DIR": str(self.runtime_dir)}

    def stop(self) -> None:
        end_group(self.proc)
        if self._bus is not None:
            self._bus.close_sync(None)
        if self.kept_log is not None and self.log_path.exists():
            shutil.copyfile(self.log_path, self.kept_log)

    def keyboard(self) -> "FakeInputKeyboard":
        return FakeInputKeyboard(self.socket).start()

    # ---- windows, as KWin sees them

    def _kwin(self, path: str, interface: str, method: str, args: GLib.Variant | None, reply: str | None):
        result = self._bus.call_sync(KWIN_NAME, path, interface, method, args,
                                     GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE,
                                     CALL_TIMEOUT_MS, None)
        return result.unpack() if result is not None else None

    def run_script(self, body: str, timeout: float = 30) -> str:
        """Runs a KWin script whose `answer(text)` is returned."""
        marker = "corvane-" + uuid.uuid4().hex
        script = self.home / f"{marker}.js"
        script.write_text(f'function answer(text) {{ print("{marker} =" + text); }}\n{body}\n')
        with self._lock:
            self._kwin("/Scripting", "org.kde.kwin.Scripting", "loadScript", GLib.Variant("(ss)", (str(script), marker)),
                       "(i)")
            self._kwin("/Scripting", "org.kde.kwin.Scripting", "start", None, None)
        try:
            def answered() -> list[str] | None:
                for line in self.log().splitlines():
                    if f"{marker}.js" in line and "error" in line:
                        raise AssertionError(f"the KWin script failed: {line}")
                    if f"{marker} =" in line:
                        return [line.partition(f"{marker} =")[2]]
                return None

            return wait_until(answered, "the KWin script's answer", timeout, 0.05)[0]
        finally:
            self._kwin("/Scripting", "org.kde.kwin.Scripting", "unloadScript", GLib.Variant("(s)", (marker,)), "(b)")
            script.unlink(missing_ok=True)

    def _window_call(self, pid: int, action: str) -> str:
        return self.run_script(
            "var found = '';\n"
            "var list = workspace.clientList();\n"
            "for (var i = 0; i < list.length; i++) {\n"
            f"  var c = list[i]; if (c.pid != {int(pid)} || !c.normalWindow) continue;\n"
            f"  found = c.internalId.toString(); {action}\n"
            "}\n"
            "answer(found);")

    def window_of(self, pid: int) -> str:
        """The internal id of the process's normal window, or "" (none, or hidden)."""
        return self._window_call(pid, "")

    def frame(self, pid: int) -> dict | None:
        """KWin's view of the process's window: x, y, width, height (the frame), maximized,
        minimized; None while it has none."""
        window = self.window_of(pid)
        if not window:
            return None
        (info,) = self._kwin("/KWin", "org.kde.KWin", "getWindowInfo", GLib.Variant("(s)", (window,)), "(a{sv})")
        if not info:
            return None
        return {"x": round(info["x"]), "y": round(info["y"]), "width": round(info["width"]),
                "height": round(info["height"]),
                "maximized": bool(info.get("maximizeHorizontal")) and bool(info.get("maximizeVertical")),
                "minimized": bool(info.get("minimized"))}

    def minimise(self, pid: int) -> None:
        assert self._window_call(pid, "c.minimized = true;"), "no window to minimise"

    def maximise(self, pid: int, on: bool = True) -> None:
        flag = "true" if on else "false"
        assert self._window_call(pid, f"c.setMaximize({flag}, {flag});"), "no window to maximise"


class Kded:
    """KDE's session daemon with its StatusNotifierWatcher module: the watcher a Plasma
    session has, whether or not a panel runs."""

    def __init__(self, bus_address: str, home: Path, runtime_dir: Path, log_path: Path):
        self.bus_address = bus_address
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": str(home),
                    "XDG_RUNTIME_DIR": str(runtime_dir), "DBUS_SESSION_BUS_ADDRESS": bus_address,
                    "QT_QPA_PLATFORM": "offscreen"}
        self.log_path = log_path
        self.proc: subprocess.Popen | None = None

    def start(self, timeout: float = 120) -> "Kded":
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(ends_with_this_run(["kded5"]), env=self.env, stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        bus = _bus(self.bus_address)
        started = False
        try:
            def up() -> bool:
                if self.proc.poll() is not None:
                    raise AssertionError(f"kded5 ended with {self.proc.poll()}: "
                                         + self.log_path.read_text(errors="replace")[-3000:])
                return _has_owner(bus, KDED_NAME)

            wait_until(up, "kded5 on the bus", timeout)
            # Its modules load with the session's later phases; this one is asked for (the answer
            # waits for the modules it is still starting).
            bus.call_sync(KDED_NAME, "/kded", "org.kde.kded5", "loadModule", GLib.Variant("(s)", ("statusnotifierwatcher",)),
                          GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
            wait_until(lambda: _has_owner(bus, WATCHER_NAME), "kded5's StatusNotifierWatcher", timeout)
            started = True
        finally:
            bus.close_sync(None)
            if not started:
                self.stop()  # the caller gets no handle to stop it with
        return self

    def stop(self) -> None:
        end_group(self.proc)


# --------------------------------------------------------------------------- fake-input keyboard

# Linux input key codes of the keys the tests press.
KEYCODES = {
    "shift": 42, "ctrl": 29, "alt": 56, "super": 125,
    "Return": 28, "Escape": 1, "Tab": 15, "BackSpace": 14, "Menu": 127, "space": 57,
    "Up": 103, "Down": 108, "Left": 105, "Right": 106, "Page_Up": 104, "Page_Down": 109,
    "F5": 63, "F10": 68, "F11": 87,
}
for _row, _start in (("1234567890", 2), ("qwertyuiop", 16), ("asdfghjkl", 30), ("zxcvbnm", 44)):
    for _i, _ch in enumerate(_row):
        KEYCODES[_ch] = _start + _i


def keycode(name: str) -> tuple[int, bool]:
    """(key code, needs shift)."""
    if name in KEYCODES:
        return KEYCODES[name], False
    if len(name) == 1 and name.lower() in KEYCODES and name.isupper():
        return KEYCODES[name.lower()], True
    if name == " ":
        return KEYCODES["space"], False
    raise ValueError(f"no key code known for {name!r}")


class FakeInputKeyboard:
    """A keyboard on KWin's seat through org_kde_kwin_fake_input, spoken over the Wayland wire
    protocol directly: press("ctrl+w"), type_text("harbour")."""

    INTERFACE = "org_kde_kwin_fake_input"
    AUTHENTICATE, KEYBOARD_KEY = 0, 10  # its requests
    VERSION = 4  # keyboard_key came with version 4

    def __init__(self, socket_path: Path):
        self.socket_path = socket_path
        self.sock: socket.socket | None = None
        self._next_id = 2  # 1 is wl_display
        self._buffer = b""

    # ---- the wire

    def _send(self, obj: int, opcode: int, payload: bytes) -> None:
        self.sock.sendall(struct.pack("<II", obj, (8 + len(payload)) << 16 | opcode) + payload)

    @staticmethod
    def _string(text: str) -> bytes:
        raw = text.encode() + b"\0"
        return struct.pack("<I", len(raw)) + raw + b"\0" * (-len(raw) % 4)

    def _new_id(self) -> int:
        new = self._next_id
        self._next_id += 1
        return new

    def _events(self, timeout: float):
        self.sock.settimeout(timeout)
        while True:
            while len(self._buffer) >= 8:
                obj, word = struct.unpack_from("<II", self._buffer)
                size, opcode = word >> 16, word & 0xFFFF
                if len(self._buffer) < size:
                    break
                body, self._buffer = self._buffer[8:size], self._buffer[size:]
                yield obj, opcode, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("KWin closed the fake-input connection")
            self._buffer += chunk

    def _roundtrip(self, on_event=None, timeout: float = 10) -> None:
        callback = self._new_id()
        self._send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        for obj, opcode, body in self._events(timeout):
            if obj == 1 and opcode == 0:  # wl_display.error
                _, code = struct.unpack_from("<II", body)
                message = body[12:].split(b"\0")[0].decode(errors="replace")
                raise AssertionError(f"Wayland error {code}: {message}")
            if obj == callback:
                return
            if on_event:
                on_event(obj, opcode, body)

    def start(self) -> "FakeInputKeyboard":
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(self.socket_path))
        registry = self._new_id()
        self._send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
        found: list[tuple[int, int]] = []

        def on_global(obj, opcode, body):
            if obj != registry or opcode != 0:
                return
            name, length = struct.unpack_from("<II", body)
            interface = body[8:8 + length - 1].decode()
            version = struct.unpack_from("<I", body, 8 + length + (-length % 4))[0]
            if interface == self.INTERFACE:
                found.append((name, version))

        self._roundtrip(on_global)
        if not found or found[0][1] < self.VERSION:
            raise AssertionError(f"KWin offers no {self.INTERFACE} of version {self.VERSION}: {found}")
        self.fake = self._new_id()
        self._send(registry, 0, struct.pack("<I", found[0][0]) + self._string(self.INTERFACE)
                   + struct.pack("<II", self.VERSION, self.fake))  # wl_registry.bind
        self._send(self.fake, self.AUTHENTICATE, self._string("corvane e2e") + self._string("typing in the tests"))
        self._roundtrip()
        return self

    def _key(self, code: int, down: bool) -> None:
        self._send(self.fake, self.KEYBOARD_KEY, struct.pack("<II", code, 1 if down else 0))

    def press(self, *combos: str) -> None:
        """Each combo ("ctrl+shift+Return", "Escape", "A") in turn: modifiers down, key down and
        up, modifiers up."""
        for combo in combos:
            codes = []
            for part in (combo.split("+") if combo != "+" else [combo]):
                code, shifted = keycode(part)
                if shifted:
                    codes.append(KEYCODES["shift"])
                codes.append(code)
            for code in codes:
                self._key(code, True)
            for code in reversed(codes):
                self._key(code, False)
            self._roundtrip()
            time.sleep(0.01)

    def type_text(self, text: str) -> None:
        self.press(*text)

    def stop(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None
