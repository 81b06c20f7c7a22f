"""End-to-end harness: the real corvane-portal binary under Xvfb + openbox, a private D-Bus
session bus, private /tmp, HOME and XDG folders per test, and the local HTTPS test portal.

Every run lives in its own network namespace (loopback only), so the fixed portal port and
the abstract X socket never meet another run on the same machine. Needs root (as CI has).
Missing tools fail the run; nothing is skipped silently.
"""
from __future__ import annotations

import base64
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from portal import TestPortal, ends_with_this_run, enter_private_network, start_xvfb  # noqa: E402

WINDOW_TITLE = "Corvane Portal"
SOCKET_NAME = "com_marrowbycorvane_portal_si.sock"
REQUIRED_TOOLS = ("Xvfb", "openbox", "dbus-daemon", "xdotool", "xprop", "xwininfo", "xdpyinfo",
                  "import", "convert", "unshare", "mount", "setpriv", "openssl", "minisign")
# Unix socket paths must fit in 108 bytes; the per-test folders hold a few of them.
MAX_BASETEMP_LENGTH = 48


# --------------------------------------------------------------------------- options and set-up

def pytest_addoption(parser):
    group = parser.getgroup("corvane e2e")
    group.addoption("--app", help="path of the built corvane-portal executable")
    group.addoption("--build-dir", help="the CMake build folder the app was built in")


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    app, build_dir = config.getoption("--app"), config.getoption("--build-dir")
    if config.option.help:
        return
    if not app or not build_dir:
        raise pytest.UsageError("the e2e tests need --app <corvane-portal> and --build-dir <build folder>")
    if not os.access(app, os.X_OK):
        raise pytest.UsageError(f"--app {app} is not an executable file")
    if not (Path(build_dir) / "CMakeCache.txt").is_file():
        raise pytest.UsageError(f"--build-dir {build_dir} holds no CMakeCache.txt")
    if not config.option.basetemp:
        # The app runs with a private /tmp, so nothing it must see may live under /tmp; nor under
        # /var/tmp, which WebKit's sandbox replaces, so its bus and runtime folder cannot be there.
        base = Path(build_dir).resolve() / "e2e-tmp"
        if len(str(base)) > MAX_BASETEMP_LENGTH:
            base = Path.home() / ".cache" / f"corvane-e2e-{os.getuid()}"
        config.option.basetemp = str(base)
    _keep_reachable(Path(__file__).resolve().parents[2], Path(app).parent, Path(build_dir))
    if os.environ.get("CORVANE_E2E_NETNS") != "entered":
        enter_private_network()
        os.environ["CORVANE_E2E_NETNS"] = "entered"


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture(scope="session")
def build_dir(pytestconfig) -> Path:
    return Path(pytestconfig.getoption("--build-dir")).resolve()


@pytest.fixture(scope="session")
def app_path(pytestconfig) -> Path:
    return Path(pytestconfig.getoption("--app")).resolve()


@pytest.fixture(scope="session")
def cmake_cache(build_dir) -> dict[str, str]:
    values = {}
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        m = re.match(r"^([A-Za-z0-9_]+):[A-Z]+=(.*)$", line)
        if m:
            values[m.group(1)] = m.group(2)
    return values


@pytest.fixture(scope="session")
def app_version(cmake_cache) -> str:
    """The version the app under test was built as."""
    version = cmake_cache.get("CORVANE_VERSION", "")
    if not re.fullmatch(r"\d+\.\d+\.\d+\S*", version):
        pytest.fail(f"the build's CORVANE_VERSION is not a version: {version!r}")
    return version


@pytest.fixture(scope="session")
def tools():
    missing = [t for t in REQUIRED_TOOLS if shutil.which(t) is None]
    if missing:
        pytest.fail("e2e tools missing (run scripts/install-deps): " + ", ".join(missing))
    if os.geteuid() != 0:
        pytest.fail("the e2e tests need root: each app runs with a private /tmp in its own mount namespace")


@pytest.fixture(scope="session")
def artifacts_root(build_dir) -> Path:
    # Kept across runs: CTest runs each test file in its own pytest process, and each test
    # clears only its own folder.
    root = build_dir / "e2e-artifacts"
    root.mkdir(parents=True, exist_ok=True)
    return root


@pytest.fixture
def artifacts(request, artifacts_root) -> Path:
    """Folder for this test's screenshots and logs, kept after the run."""
    folder = artifacts_root / re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.name).strip("_")
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


# --------------------------------------------------------------------------- build inputs

@dataclass
class DevCert:
    cert: Path
    key: Path


@pytest.fixture(scope="session")
def dev_cert(cmake_cache, build_dir) -> DevCert:
    """The certificate the app was built to trust, and its key beside it."""
    configured = cmake_cache.get("CORVANE_DEV_TRUSTED_CERT", "")
    if cmake_cache.get("CORVANE_DEV_BUILD", "").upper() not in ("ON", "TRUE", "1", "YES"):
        pytest.fail("the e2e tests need a development build (-DCORVANE_DEV_BUILD=ON)")
    candidates = [Path(configured)] if configured else []
    candidates += [build_dir.parent / "dev-cert" / "cert.pem"]
    for cert in candidates:
        if cert.is_file() and (cert.parent / "key.pem").is_file():
            if configured and cert.resolve() != Path(configured).resolve():
                pytest.fail(f"the build trusts {configured}, but only {cert} has a key beside it")
            return DevCert(cert.resolve(), (cert.parent / "key.pem").resolve())
    pytest.fail("no dev certificate with key.pem beside it: configure with "
                "-DCORVANE_DEV_TRUSTED_CERT=<folder>/cert.pem (scripts/run-tests does)")


@dataclass
class UpdateKeys:
    public: Path
    secret: Path

    def sign(self, file: Path, trusted_comment: str | None = None) -> Path:
        """Signs file with minisign; returns the .minisig path."""
        cmd = ["minisign", "-S", "-s", str(self.secret), "-m", str(file)]
        if trusted_comment is not None:
            cmd += ["-t", trusted_comment]
        subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, capture_output=True)
        return Path(str(file) + ".minisig")


@pytest.fixture(scope="session")
def update_keys(cmake_cache, build_dir, pytestconfig) -> UpdateKeys:
    """The minisign key pair whose public half the app was built with."""
    configured = cmake_cache.get("CORVANE_UPDATER_PUBKEY", "")
    try:
        wanted = base64.b64decode(configured, validate=True)
    except ValueError:
        pytest.fail("CORVANE_UPDATER_PUBKEY in the build is not base64")
    source_root = Path(__file__).resolve().parents[2]
    for folder in (build_dir.parent / "test-keys", source_root / "build" / "test-keys"):
        pub, sec = folder / "minisign.pub", folder / "minisign.key"
        if pub.is_file() and sec.is_file() and pub.read_bytes() == wanted:
            return UpdateKeys(pub, sec)
    pytest.fail("no test key pair matching the build's CORVANE_UPDATER_PUBKEY in build/test-keys/ "
                "(scripts/run-tests creates it)")


# --------------------------------------------------------------------------- display and bus

def _log_file(folder: Path, name: str):
    return open(folder / name, "wb")


def _stop(proc: subprocess.Popen | None, timeout: float = 5) -> None:
    """Ends proc and its process group (the bus's activated services, for one)."""
    if proc is None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            proc.wait(timeout)
            break
        except subprocess.TimeoutExpired:
            continue
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


@dataclass
class Desktop:
    display: str
    logs: Path


def _wait_until(check, timeout: float, interval: float = 0.05, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} not reached within {timeout:.1f} s")
        time.sleep(interval)


# Folders under /tmp that apps must still reach behind their private /tmp: the checkout, the
# app and the build folder, where they live there.
_KEPT_UNDER_TMP: list[str] = []


def _keep_reachable(*folders: Path) -> None:
    tmp = Path("/tmp").resolve()
    under = sorted({f.resolve() for f in folders if f.resolve().is_relative_to(tmp) and f.resolve() != tmp})
    _KEPT_UNDER_TMP[:] = [str(f.relative_to(tmp)) for f in under
                          if not any(f != other and f.is_relative_to(other) for other in under)]


def _private_tmp_command(priv_tmp: Path, program: str, *args: str) -> list[str]:
    """program run with priv_tmp bound over /tmp, in a new mount namespace. The X socket folder
    is carried over: the app itself reaches X over the abstract socket, but WebKit's sandboxed
    web process has no network namespace of ours and needs /tmp/.X11-unix. So are the folders
    of _KEPT_UNDER_TMP."""
    script = 'mkdir -p "$0/.X11-unix" && mount --bind /tmp/.X11-unix "$0/.X11-unix" && '
    for folder in _KEPT_UNDER_TMP:
        quoted = shlex.quote(folder)
        script += f'mkdir -p "$0"/{quoted} && mount --bind /tmp/{quoted} "$0"/{quoted} && '
    script += 'mount --rbind "$0" /tmp && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, str(priv_tmp), program, *args]


@pytest.fixture(scope="session")
def desktop(tools, tmp_path_factory) -> Desktop:
    """Xvfb on a free display with openbox as window manager, for the whole session."""
    logs = tmp_path_factory.mktemp("x")
    try:
        display, xvfb = start_xvfb(_log_file(logs, "xvfb.log"))
    except RuntimeError as exc:
        pytest.fail(f"{exc}: " + (logs / "xvfb.log").read_text(errors="replace")[-2000:])
    env = dict(os.environ, DISPLAY=display)
    wm = subprocess.Popen(ends_with_this_run(["openbox", "--sm-disable"]), env=env, stdout=_log_file(logs, "openbox.log"),
                          stderr=subprocess.STDOUT, start_new_session=True)
    try:
        _wait_until(lambda: "window id" in subprocess.run(
            ["xprop", "-root", "-display", display, "_NET_SUPPORTING_WM_CHECK"],
            capture_output=True, text=True).stdout, 20, 0.1, "openbox managing the screen")
        # Apps run with a private /tmp: X must still be reachable from there.
        empty = tmp_path_factory.mktemp("xcheck")
        probe = subprocess.run(_private_tmp_command(empty, "xdpyinfo"), env=env, capture_output=True, text=True,
                               timeout=20)
        if probe.returncode != 0:
            pytest.fail(f"X is not reachable from a private /tmp: {probe.stderr.strip()}")
        yield Desktop(display, logs)
    finally:
        _stop(wm)
        _stop(xvfb)


@pytest.fixture
def session_bus_address(tools, tmp_path_factory) -> str:
    """A private D-Bus session bus for one test (unix:path=..., outside /tmp). Observers of
    notifications, the tray and the launcher badge connect here, and so does the app."""
    folder = tmp_path_factory.mktemp("bus")
    socket_path = folder / "bus"
    if len(str(socket_path)) > 100:
        pytest.fail(f"bus socket path too long for a unix socket: {socket_path}")
    proc = subprocess.Popen(ends_with_this_run(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                f"--address=unix:path={socket_path}", "--print-address=1"]),
                            stdout=subprocess.PIPE, stderr=_log_file(folder, "dbus.log"), start_new_session=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 20)
        line = proc.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("unix:path="):
            pytest.fail("dbus-daemon did not start: " + (folder / "dbus.log").read_text(errors="replace"))
        yield line
    finally:
        _stop(proc)


@pytest.fixture
def portal(dev_cert) -> TestPortal:
    """The local HTTPS test portal on https://localhost:8443, fresh for each test."""
    server = TestPortal(dev_cert.cert, dev_cert.key)
    try:
        server.start()
    except OSError as exc:
        pytest.fail(str(exc))
    yield server
    server.stop()


# --------------------------------------------------------------------------- the app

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
        """SIGTERM to the app and its helpers, SIGKILL after timeout; returns the exit status."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if self.popen.poll() is not None:
                break
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                continue
        self._reap_group()
        return self.popen.wait()

    def _reap_group(self) -> None:
        # Helpers (web and network processes) left in the group go too.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    def output(self) -> tuple[str, str]:
        """(stdout, stderr) so far."""
        return tuple((self.artifacts / f"{self.name}.{s}").read_text(errors="replace") for s in ("out", "err"))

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
        return _wait_until(viewable, timeout, 0.1, f"{self} window shown")

    def wait_unmapped(self, timeout: float = 10) -> None:
        _wait_until(lambda: not self.is_mapped(), timeout, 0.1, f"{self} window hidden")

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

    def minimize(self) -> None:
        self._x("xdotool", "windowminimize", "--sync", self.window(), check=True)

    def click(self, x: int, y: int) -> None:
        """Left click at (x, y) inside the window's contents (real pointer events)."""
        wid = self.window()
        self._x("xdotool", "windowactivate", "--sync", wid)
        self._x("xdotool", "mousemove", "--window", wid, "--sync", str(x), str(y), check=True)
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
        self._x("import", "-silent", "-window", target, str(path), check=True)
        return Shot(path)


    def wait_screen(self, name: str, check, timeout: float = 20, what: str = "the expected picture") -> Shot:
        """Captures the window until check(shot) holds (painting lags page loads by up to a
        second or two under Xvfb); the last capture is kept as <name>.png either way."""
        deadline = time.monotonic() + timeout
        while True:
            shot = self.screenshot(name, window_only=True)
            if check(shot):
                return shot
            if time.monotonic() > deadline:
                raise AssertionError(f"{self}: window never showed {what} within {timeout:.0f} s; see {shot.path}")
            time.sleep(0.3)


class Launcher:
    """Starts app instances for one test. They share the test's HOME, XDG folders, runtime
    folder and private /tmp, like launches by one user on one machine."""

    def __init__(self, app: Path, folder: Path, display: str, bus: str, artifacts: Path):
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
            "DISPLAY": display,
            "DBUS_SESSION_BUS_ADDRESS": bus,
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "NO_AT_BRIDGE": "1",
        }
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
        popen = subprocess.Popen(ends_with_this_run(_private_tmp_command(self.private_tmp, str(self.app), *args)),
                                 env=full_env, cwd=str(cwd or self.home), stdin=subprocess.DEVNULL,
                                 stdout=_log_file(self.artifacts, f"{name}.out"),
                                 stderr=_log_file(self.artifacts, f"{name}.err"),
                                 start_new_session=True)
        proc = AppProcess(popen, full_env, self.artifacts, name, args)
        self.processes.append(proc)
        return proc

    def screenshot(self, name: str) -> Path:
        path = self.artifacts / f"{name}.png"
        subprocess.run(["import", "-silent", "-window", "root", str(path)], env=self.env, capture_output=True,
                       timeout=20)
        return path

    def close(self) -> None:
        for proc in self.processes:
            proc.terminate()


@pytest.fixture
def launcher(request, app_path, desktop, session_bus_address, tmp_path_factory, artifacts) -> Launcher:
    """Starts corvane-portal instances: launcher.start("--hidden") -> AppProcess."""
    # A short folder name keeps the socket paths inside it under the unix limit.
    runner = Launcher(app_path, tmp_path_factory.mktemp("a"), desktop.display, session_bus_address, artifacts)
    yield runner
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        runner.screenshot("at-failure")
    runner.close()
