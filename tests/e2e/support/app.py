"""One launched app and the launcher of a test's apps: their processes, windows and screenshots."""
from __future__ import annotations

import os
import re
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from support.host import end_group, ends_with_this_run, log_file, private_tmp_command
from support.polling import wait_until

PRODUCT = "Corvane Portal"
WINDOW_TITLE = PRODUCT
IDENTIFIER = "com.marrowbycorvane.portal"
SOCKET_NAME = "com_marrowbycorvane_portal_si.sock"


def capture(env: dict[str, str], target: str, path: Path, check: bool = True) -> None:
    """Saves the X window target ("root": the whole screen) as path."""
    subprocess.run(["import", "-silent", "-window", target, str(path)], env=env, capture_output=True,
                   check=check, timeout=20)


class Shot:
    """A screenshot with its pixels, for checks like "mostly dark" or "a gold button is there"."""

    def __init__(self, path: Path):
        self.path = path
        size = subprocess.run(["identify", "-format", "%w %h", str(path)], check=True,
                              capture_output=True, text=True).stdout.split()
        self.width, self.height = int(size[0]), int(size[1])
        self.rgb = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], check=True,
                                  capture_output=True).stdout

    # Every SAMPLE-th pixel of every SAMPLE-th row is looked at, and counts are scaled back up:
    # a loop over a million pixels in Python costs seconds on a loaded machine.
    SAMPLE = 4

    def _matching(self, color: str, tolerance: int, rows: tuple[float, float]):
        """(x, y) of the sampled pixels within tolerance (per channel) of #rrggbb in the band."""
        want = bytes.fromhex(color.lstrip("#"))
        lo = [max(0, c - tolerance) for c in want]
        hi = [min(255, c + tolerance) for c in want]
        stride, step = self.width * 3, self.SAMPLE
        for y in range(int(rows[0] * self.height), int(rows[1] * self.height), step):
            row = self.rgb[y * stride:(y + 1) * stride]
            channels = (row[0::3 * step], row[1::3 * step], row[2::3 * step])
            for i, (r, g, b) in enumerate(zip(*channels)):
                if lo[0] <= r <= hi[0] and lo[1] <= g <= hi[1] and lo[2] <= b <= hi[2]:
                    yield i * step, y

    def count(self, color: str, tolerance: int = 12, rows: tuple[float, float] = (0.0, 1.0)) -> int:
        """About how many pixels are within tolerance (per channel) of #rrggbb, in the band of
        rows given as fractions of the height (top, bottom)."""
        return sum(1 for _ in self._matching(color, tolerance, rows)) * self.SAMPLE * self.SAMPLE

    def centre_of(self, color: str, tolerance: int = 12,
                  rows: tuple[float, float] = (0.0, 1.0)) -> tuple[int, int] | None:
        """Centre (x, y) of the pixels near #rrggbb in the band of rows, or None if there are none."""
        sx = sy = n = 0
        for x, y in self._matching(color, tolerance, rows):
            sx, sy, n = sx + x, sy + y, n + 1
        return (sx // n, sy // n) if n else None

    def share(self, color: str, tolerance: int = 12) -> float:
        return self.count(color, tolerance) / float(self.width * self.height)


@dataclass
class Geometry:
    x: int
    y: int
    width: int
    height: int


class AppProcess:
    """One launched corvane-portal process (the pid is the app's own: the wrapper execs it)."""

    title_pattern = f"^{WINDOW_TITLE}$"

    def __init__(self, popen: subprocess.Popen, env: dict[str, str], artifacts: Path, name: str, args):
        self.popen = popen
        self.pid = popen.pid
        self.env = env
        self.artifacts = artifacts
        self.name = name
        self.args = list(args)
        self.started = time.monotonic()

    def __repr__(self) -> str:
        return f"AppProcess({self.name}, pid={self.pid}, args={self.args})"

    # ---- process

    def poll(self) -> int | None:
        return self.popen.poll()

    @property
    def alive(self) -> bool:
        return self.popen.poll() is None

    def wait(self, timeout: float) -> int:
        """Exit status (negative: killed by that signal); raises TimeoutError if still running."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"{self} still running after {timeout:.1f} s") from None

    def terminate(self, timeout: float = 5) -> int:
        """SIGTERM to the app and its helpers (web and network processes), SIGKILL after
        timeout; returns the exit status."""
        end_group(self.popen, timeout)
        return self.popen.wait()

    def output(self) -> tuple[str, str]:
        """(stdout, stderr) so far."""
        return tuple((self.artifacts / f"{self.name}.{s}").read_text(errors="replace") for s in ("out", "err"))

    def stderr_lines(self, containing: str = "") -> list[str]:
        """The non-blank lines of stderr so far that hold containing."""
        return [line for line in self.output()[1].splitlines() if line.strip() and containing in line]

    def own_criticals(self) -> list[str]:
        """GLib criticals of the app's own process so far. Its web and network processes write
        to the same stderr under their own names; their criticals come from inside WebKit."""
        return [line for line in self.stderr_lines("-CRITICAL **")
                if not line.startswith(("(WebKitWebProcess:", "(WebKitNetworkProcess:"))]

    # ---- window

    def _x(self, *cmd: str, check: bool = False) -> subprocess.CompletedProcess:
        return subprocess.run(list(cmd), env=self.env, capture_output=True, text=True, check=check, timeout=20)

    def windows(self) -> list[str]:
        """X ids of this process's windows titled "Corvane Portal", mapped or not (GDK's
        input-only client leader, which carries the title too, left out)."""
        out = self._x("xdotool", "search", "--all", "--pid", str(self.pid), "--name", self.title_pattern).stdout
        return [wid for wid in out.split() if "Class: InputOnly" not in self._x("xwininfo", "-id", wid).stdout]

    def window(self) -> str | None:
        """The main window: the viewable one if any, else the first found."""
        ids = self.windows()
        for wid in ids:
            if self._map_state(wid) == "IsViewable":
                return wid
        return ids[0] if ids else None

    def _map_state(self, wid: str) -> str | None:
        m = re.search(r"Map State:\s*(\w+)", self._x("xwininfo", "-id", wid).stdout)
        return m.group(1) if m else None

    def is_mapped(self) -> bool:
        """A window of this process is viewable on screen."""
        return any(self._map_state(w) == "IsViewable" for w in self.windows())

    def wait_mapped(self, timeout: float = 20) -> str:
        def viewable():
            for wid in self.windows():
                if self._map_state(wid) == "IsViewable":
                    return wid
            if not self.alive:
                raise AssertionError(f"{self} ended with status {self.poll()} before its window showed:\n"
                                     + self.output()[1][-3000:])
            return None
        return wait_until(viewable, f"{self} window shown", timeout)

    def wait_unmapped(self, timeout: float = 10) -> None:
        wait_until(lambda: not self.is_mapped(), f"{self} window hidden", timeout)

    def time_to_show(self, show: Callable[[], object], timeout: float = 60) -> float:
        """Seconds from show() to the window on screen: how quickly this machine, loaded as it
        is now, brings the window up; the yardstick for watching a window that must stay hidden."""
        started = time.monotonic()
        show()
        self.wait_mapped(timeout)
        return time.monotonic() - started

    def assert_stays_hidden(self, time_to_show: float, why: str) -> None:
        """The window stays off screen for three times what a show just took (2 s at least):
        whatever was done before this had time to bring it up."""
        deadline = time.monotonic() + max(2.0, 3 * time_to_show)
        while True:
            assert not self.is_mapped(), why
            if time.monotonic() > deadline:
                return
            time.sleep(0.2)

    def popup_shown(self) -> bool:
        """A pop-up menu of this process is on screen: a viewable override-redirect window of the
        pop-up menu type. Its other pop-ups (a tooltip, GTK's small helper windows) do not count."""
        out = self._x("xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.pid), "--name", "").stdout
        for wid in out.split():
            info = self._x("xwininfo", "-id", wid).stdout
            if not (re.search(r"Override Redirect State:\s*yes", info) and re.search(r"Map State:\s*IsViewable", info)):
                continue
            kind = self._x("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE").stdout
            if re.search(r"=\s*_NET_WM_WINDOW_TYPE_POPUP_MENU\b", kind):
                return True
        return False

    def wait_popup(self, timeout: float = 10) -> None:
        wait_until(self.popup_shown, f"{self} pop-up menu shown", timeout)

    def geometry(self, wid: str | None = None) -> Geometry:
        wid = wid or self.window()
        out = self._x("xwininfo", "-id", wid).stdout
        get = lambda key: int(re.search(rf"{key}:\s*(-?\d+)", out).group(1))  # noqa: E731
        return Geometry(get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height"))

    def net_wm_state(self, wid: str | None = None) -> set[str]:
        wid = wid or self.window()
        out = self._x("xprop", "-id", wid, "_NET_WM_STATE").stdout
        return set(re.findall(r"_NET_WM_STATE_\w+", out))

    def active_window(self) -> str | None:
        out = self._x("xdotool", "getactivewindow").stdout.strip()
        return out or None

    def is_active(self) -> bool:
        active = self.active_window()
        return active is not None and int(active) in {int(w) for w in self.windows()}

    def wait_active(self, timeout: float = 5) -> None:
        wait_until(self.is_active, lambda: f"{self} window focused (active: {self.active_window()})", timeout)

    def managed_windows(self) -> list[int]:
        """X ids of the process's windows that the window manager manages (any title, mapped or
        minimised; menus and other pop-ups are not among them)."""
        ids = [int(w, 16) for w in re.findall(r"0x[0-9a-fA-F]+", self._x("xprop", "-root", "_NET_CLIENT_LIST").stdout)]
        return [w for w in ids
                if re.search(rf"= {self.pid}$", self._x("xprop", "-id", str(w), "_NET_WM_PID").stdout.strip())]

    def minimize(self) -> None:
        self._x("xdotool", "windowminimize", "--sync", self.window(), check=True)

    def move_pointer(self, wid: str, x: int, y: int) -> None:
        """Puts the pointer at (x, y) of the window wid. Not with xdotool's --sync, which waits
        for the pointer to move and so, when it already is there (the same element clicked by
        the test before), waits out its own 15 s cap. xdotool ends with a round trip to the
        server, so the pointer has moved before the next command's click."""
        self._x("xdotool", "mousemove", "--window", wid, str(x), str(y), check=True)

    def click(self, x: int, y: int) -> None:
        """Left click at (x, y) inside the window's contents (real pointer events)."""
        wid = self.window()
        self._x("xdotool", "windowactivate", "--sync", wid)
        self.move_pointer(wid, x, y)
        self._x("xdotool", "click", "1", check=True)

    def key(self, *keys: str) -> None:
        """Keystrokes to the window (activated first, so the events are real, not synthetic)."""
        wid = self.window()
        self._x("xdotool", "windowactivate", "--sync", wid)
        self._x("xdotool", "key", "--clearmodifiers", *keys, check=True)

    def screenshot(self, name: str, window_only: bool = False) -> Shot:
        """Saves <artifacts>/<name>.png (the whole screen, or only the window's contents)."""
        path = self.artifacts / f"{name}.png"
        target = self.window() if window_only else "root"
        if target is None:
            raise AssertionError(f"{self} has no window to capture")
        capture(self.env, target, path)
        return Shot(path)

    def wait_screen(self, name: str, check, timeout: float = 20, what: str = "the expected picture") -> Shot:
        """Captures the window until check(shot) holds (painting lags page loads by up to a
        second or two under Xvfb); the last capture is kept as <name>.png either way."""
        shots = []

        def shows() -> bool:
            shots[:] = [self.screenshot(name, window_only=True)]
            return check(shots[0])

        wait_until(shows, lambda: f"{self}: the window showing {what} (see {shots[0].path})", timeout, 0.3)
        return shots[0]


class Launcher:
    """Starts app instances for one test. They share the test's HOME, XDG folders, runtime
    folder and private /tmp, like launches by one user on one machine."""

    def __init__(self, app: Path, folder: Path, display: str | None, bus: str, artifacts: Path,
                 wayland_display: str | None = None):
        """Apps show on the X display, or on the Wayland display (a socket name in the runtime
        folder) when one is given; there they also speak to assistive technology."""
        self.app = app
        self.folder = folder
        self.artifacts = artifacts
        self.home = folder / "home"
        self.config_home = folder / "config"
        self.data_home = folder / "data"
        self.cache_home = folder / "cache"
        self.runtime_dir = folder / "run"
        self.private_tmp = folder / "tmp"
        for d in (self.home, self.config_home, self.data_home, self.cache_home, self.runtime_dir, self.private_tmp):
            d.mkdir(mode=0o700, exist_ok=True)
            os.chmod(d, 0o700)
        os.chmod(self.private_tmp, 0o1777)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "DBUS_SESSION_BUS_ADDRESS": bus,
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CACHE_HOME": str(self.cache_home),
        }
        if wayland_display is None:
            self.env.update(DISPLAY=display, NO_AT_BRIDGE="1")
        else:
            self.env.update(WAYLAND_DISPLAY=wayland_display, GDK_BACKEND="wayland")
        for name, value in os.environ.items():
            if name.startswith(("WEBKIT_", "ASAN_", "UBSAN_", "LSAN_", "G_DEBUG", "G_MESSAGES_DEBUG")):
                self.env[name] = value
        self.processes: list[AppProcess] = []

    @property
    def socket_path(self) -> Path:
        """Where the app's /tmp/com_marrowbycorvane_portal_si.sock really is."""
        return self.private_tmp / SOCKET_NAME

    def start(self, *args: str, env: dict[str, str] | None = None, cwd: Path | None = None) -> AppProcess:
        name = f"app{len(self.processes) + 1}"
        full_env = dict(self.env, **(env or {}))
        popen = subprocess.Popen(ends_with_this_run(private_tmp_command(self.private_tmp, str(self.app), *args)),
                                 env=full_env, cwd=str(cwd or self.home), stdin=subprocess.DEVNULL,
                                 stdout=log_file(self.artifacts, f"{name}.out"),
                                 stderr=log_file(self.artifacts, f"{name}.err"),
                                 start_new_session=True)
        proc = AppProcess(popen, full_env, self.artifacts, name, args)
        self.processes.append(proc)
        return proc

    def screenshot(self, name: str) -> Path:
        path = self.artifacts / f"{name}.png"
        capture(self.env, "root", path, check=False)
        return path

    def close(self) -> None:
        for proc in self.processes:
            proc.terminate()


def hand_over(launcher: Launcher, *args: str, timeout: float = 30, env: dict[str, str] | None = None) -> AppProcess:
    """A second launch, which must hand over to the running app and exit 0 on its own."""
    second = launcher.start(*args, env=env)
    status = second.wait(timeout)
    assert status == 0, f"second launch ended with {status}: {second.output()[1][-2000:]}"
    return second
