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
import shutil
import subprocess
from pathlib import Path

import pytest

from portal import TestPortal
from support.app import Launcher
from support.build import SOURCE_ROOT, DevCert, UpdateKeys, read_cmake_cache
from support.compositor import WAYLAND_DISPLAY, Mutter, WaylandSession, set_activation_environment
from support.desk import MARKUP, PLAIN_TEXT, Desk
from support.host import (Desktop, end_group, ends_with_this_run, enter_private_network, hold_for_this_run,
                          keep_reachable, log_file, private_tmp_command, start_session_bus, start_xvfb)
from support.kwin import KWin
from support.polling import wait_until
from support.updates import (BUNDLE_MARKER, NEXT_APP_VARIABLE, SHARED_SETTINGS, InstalledApp, NextBuild,
                             SignedRelease, build_dir_of, bundle_archive, bundle_files, reap_orphans,
                             signature_text, version_key)

REQUIRED_TOOLS = ("Xvfb", "openbox", "dbus-daemon", "xdotool", "xprop", "xwininfo", "xdpyinfo",
                  "import", "convert", "unshare", "mount", "setpriv", "openssl", "minisign")
# Unix socket paths must fit in 108 bytes; the per-test folders hold a few of them.
MAX_BASETEMP_LENGTH = 48


# --------------------------------------------------------------------------- options and set-up

def pytest_addoption(parser):
    group = parser.getgroup("corvane e2e")
    group.addoption("--app", help="path of the built corvane-portal executable")
    group.addoption("--build-dir", help="the CMake build folder the app was built in")
    group.addoption("--run-folder", help="a short name of this run's own folder under the build folder's "
                    "e2e-tmp, so that runs of different test files can go on side by side")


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
        # Not pytest's folder under /tmp: each app has a private /tmp; nor under /var/tmp, which
        # WebKit's sandbox replaces, so its bus and runtime folder cannot be there.
        run = config.getoption("--run-folder")
        if run is not None and not re.fullmatch(r"[a-z0-9_]{1,16}", run):
            raise pytest.UsageError(f"--run-folder {run!r}: at most 16 of a-z, 0-9 and _")
        base = Path(build_dir).resolve() / "e2e-tmp"
        if len(str(base / (run or ""))) > MAX_BASETEMP_LENGTH:
            base = Path.home() / ".cache" / f"corvane-e2e-{os.getuid()}"
        if run:
            base = base / run
        config.option.basetemp = str(base)
    # pytest empties the folder at start: a second run on it would pull the first one's homes,
    # buses and sockets from under its apps.
    basetemp = Path(config.option.basetemp).resolve()
    if not hold_for_this_run(basetemp.with_name(basetemp.name + ".lock")):
        raise pytest.UsageError(f"another e2e run is using {basetemp}; wait for it to end, or give this run a "
                                "folder of its own with --basetemp <short path>")
    keep_reachable(SOURCE_ROOT, Path(app).parent, Path(build_dir), basetemp)
    if os.environ.get("CORVANE_E2E_NETNS") != "entered":
        enter_private_network()
        os.environ["CORVANE_E2E_NETNS"] = "entered"


def skips_fail() -> bool:
    """Under CI (CI=true), which has every tool and runs as root, a skipped test is one that
    could not run: it fails instead of passing silently. By hand it stays a skip (-ra prints
    why)."""
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false")


def fail_if_skipped(report) -> None:
    if report.skipped and not hasattr(report, "wasxfail") and skips_fail():
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = f"skipped under CI, where every test must run: {reason}"


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    fail_if_skipped(report)
    setattr(item, "report_" + report.when, report)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    # A whole file skipped while it is collected (pytest.skip at module level, importorskip).
    outcome = yield
    fail_if_skipped(outcome.get_result())


@pytest.fixture(scope="session")
def build_dir(pytestconfig) -> Path:
    return Path(pytestconfig.getoption("--build-dir")).resolve()


@pytest.fixture(scope="session")
def app_path(pytestconfig) -> Path:
    return Path(pytestconfig.getoption("--app")).resolve()


@pytest.fixture(scope="session")
def cmake_cache(build_dir) -> dict[str, str]:
    return read_cmake_cache(build_dir)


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


@pytest.fixture(scope="session")
def update_keys(cmake_cache, build_dir, pytestconfig) -> UpdateKeys:
    """The minisign key pair whose public half the app was built with, and the OpenPGP key
    whose keyring the build carries for its apt repository."""
    try:
        wanted = base64.b64decode(cmake_cache.get("CORVANE_UPDATER_PUBKEY", ""), validate=True)
        wanted_keyring = base64.b64decode(cmake_cache.get("CORVANE_APT_PUBKEY", ""), validate=True)
    except ValueError:
        pytest.fail("CORVANE_UPDATER_PUBKEY or CORVANE_APT_PUBKEY in the build is not base64")
    for folder in (build_dir.parent / "test-keys", SOURCE_ROOT / "build" / "test-keys"):
        pub, sec = folder / "minisign.pub", folder / "minisign.key"
        keyring, apt_key = folder / "apt.gpg", folder / "apt.key"
        if pub.is_file() and sec.is_file() and pub.read_bytes() == wanted and apt_key.is_file() and \
                keyring.is_file() and keyring.read_bytes() == wanted_keyring:
            return UpdateKeys(pub, sec, apt_key)
    pytest.fail("no test keys matching the build's CORVANE_UPDATER_PUBKEY and CORVANE_APT_PUBKEY in "
                "build/test-keys/ (scripts/run-tests creates them)")


# --------------------------------------------------------------------------- display and bus

@pytest.fixture(scope="session")
def desktop(tools, tmp_path_factory) -> Desktop:
    """Xvfb on a free display with openbox as window manager, for the whole session."""
    logs = tmp_path_factory.mktemp("x")
    try:
        display, xvfb = start_xvfb(log_file(logs, "xvfb.log"))
    except RuntimeError as exc:
        pytest.fail(f"{exc}: " + (logs / "xvfb.log").read_text(errors="replace")[-2000:])
    env = dict(os.environ, DISPLAY=display)
    wm = subprocess.Popen(ends_with_this_run(["openbox", "--sm-disable"]), env=env, stdout=log_file(logs, "openbox.log"),
                          stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_until(lambda: "window id" in subprocess.run(
            ["xprop", "-root", "-display", display, "_NET_SUPPORTING_WM_CHECK"],
            capture_output=True, text=True).stdout, "openbox managing the screen", 20)
        # Apps run with a private /tmp: X must still be reachable from there.
        empty = tmp_path_factory.mktemp("xcheck")
        probe = subprocess.run(private_tmp_command(empty, "xdpyinfo"), env=env, capture_output=True, text=True,
                               timeout=20)
        if probe.returncode != 0:
            pytest.fail(f"X is not reachable from a private /tmp: {probe.stderr.strip()}")
        yield Desktop(display, logs)
    finally:
        end_group(wm)
        end_group(xvfb)


@pytest.fixture
def session_bus_address(tools, tmp_path_factory) -> str:
    """A private D-Bus session bus for one test (unix:path=..., outside /tmp). Observers of
    notifications, the tray and the launcher badge connect here, and so does the app."""
    folder = tmp_path_factory.mktemp("bus")
    socket_path = folder / "bus"
    if len(str(socket_path)) > 100:
        pytest.fail(f"bus socket path too long for a unix socket: {socket_path}")
    try:
        proc, address = start_session_bus(socket_path, log_file(folder, "dbus.log"))
    except RuntimeError as exc:
        pytest.fail(f"{exc}: " + (folder / "dbus.log").read_text(errors="replace"))
    try:
        yield address
    finally:
        end_group(proc)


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


# --------------------------------------------------------------------------- Wayland desktops

KDE_SCREEN = (1366, 768)  # a common laptop screen, smaller than the window's first size


@pytest.fixture
def wayland(request, tools, app_path, session_bus_address, tmp_path_factory, artifacts) -> WaylandSession:
    """A Wayland desktop as the test's display: GNOME's mutter (the default) or KDE's KWin
    (parametrize "wayland" indirectly with "kde"), run headless, with a keyboard on its seat, an
    AT-SPI reader, and a launcher whose apps show there; other applications' windows on demand."""
    desktop = getattr(request, "param", "gnome")
    compositor_tool = {"gnome": "mutter", "kde": "kwin_wayland"}[desktop]
    for tool in (compositor_tool, "/usr/libexec/at-spi-bus-launcher"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing (run scripts/install-deps)")
    runner = Launcher(app_path, tmp_path_factory.mktemp("w"), None, session_bus_address, artifacts,
                      wayland_display=WAYLAND_DISPLAY)
    # Services the bus starts (the accessibility bus) keep their sockets in this test's
    # runtime folder, not in one that other runs on the machine share.
    set_activation_environment(session_bus_address, {"XDG_RUNTIME_DIR": str(runner.runtime_dir),
                                                     "HOME": str(runner.home)})
    if desktop == "gnome":
        compositor = Mutter(runner.runtime_dir, session_bus_address, runner.folder / "mutter-home",
                            artifacts / "mutter.log")
    else:
        compositor = KWin(runner.runtime_dir, session_bus_address, runner.folder / "kwin-home",
                          runner.folder / "kwin.log", WAYLAND_DISPLAY, KDE_SCREEN, kept_log=artifacts / "kwin.log")
    session = WaylandSession(runner, compositor, artifacts)
    try:
        session.start()
        yield session
    finally:
        session.stop()


# --------------------------------------------------------------------------- the desktop's observers

@pytest.fixture
def make_desk(session_bus_address):
    """Starts a Desk of observers (before the app): make_desk(markup=..., watcher=...,
    panel_reads=...); a panel that never reads the items leaves the watcher's host a claim."""
    started = []

    def make(markup: bool = False, watcher: bool = True, panel_reads: bool = True) -> Desk:
        desk = Desk(session_bus_address, MARKUP if markup else PLAIN_TEXT, panel_reads=panel_reads)
        started.append(desk)
        return desk.start(with_watcher=watcher)

    yield make
    for desk in started:
        desk.stop()


@pytest.fixture
def desk(make_desk) -> Desk:
    return make_desk()


# --------------------------------------------------------------------------- updates

@pytest.fixture(scope="session")
def next_build(app_path, build_dir, cmake_cache) -> NextBuild:
    """The next version's executable; fails (never skips) when it is missing or built differently."""
    configured = os.environ.get(NEXT_APP_VARIABLE)
    if configured:
        executable = Path(configured).resolve()
        origin = f"{NEXT_APP_VARIABLE}={configured}"
    else:
        executable = build_dir.parent / (build_dir.name + "-next") / app_path.relative_to(build_dir)
        origin = f"the folder beside --build-dir ({executable})"
    if not os.access(executable, os.X_OK) or not executable.is_file():
        pytest.fail(f"the update tests need the app built as the next version, looked for it in {origin}: "
                    f"no executable there. Configure a second build with -DCORVANE_VERSION=<higher> and "
                    f"the same certificate and updater key in {build_dir.name}-next and build its "
                    f"corvane-portal target (scripts/run-tests does), or set {NEXT_APP_VARIABLE}.")
    next_dir = build_dir_of(executable)
    if next_dir is None:
        pytest.fail(f"{executable} lies in no CMake build folder: its build settings cannot be checked")
    next_cache = read_cmake_cache(next_dir)
    for name in SHARED_SETTINGS:
        if next_cache.get(name, "") != cmake_cache.get(name, ""):
            pytest.fail(f"the next version's build ({next_dir}) has another {name} than {build_dir}: "
                        f"{next_cache.get(name, '')!r} instead of {cmake_cache.get(name, '')!r}")
    current, upcoming = cmake_cache.get("CORVANE_VERSION", ""), next_cache.get("CORVANE_VERSION", "")
    try:
        newer = version_key(upcoming) > version_key(current)
    except ValueError as exc:
        pytest.fail(f"cannot compare the two builds' versions: {exc}")
    if not newer:
        pytest.fail(f"the next version's build ({next_dir}) is {upcoming}, not newer than {current}")
    return NextBuild(executable, upcoming, current)


@pytest.fixture
def adopts_orphans():
    """For the test's length, apps whose starter ends become children of the test (see
    AdoptedProcess)."""
    reap_orphans(True)
    yield
    reap_orphans(False)


@pytest.fixture
def installed_app(app_path, tmp_path) -> InstalledApp:
    """The running build copied into an application folder; processes started from it are
    ended at the end of the test, the relaunched one included."""
    root = tmp_path / "apps"
    folder = root / "corvane-portal"
    folder.mkdir(parents=True)
    executable = folder / app_path.name
    for name in [BUNDLE_MARKER] + bundle_files(app_path.parent):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(app_path.parent / name, folder / name)
    installed = InstalledApp(root.resolve(), folder.resolve(), executable.resolve())
    yield installed
    installed.stop_processes()


@pytest.fixture
def next_release(next_build, update_keys, tmp_path) -> SignedRelease:
    """The next version packed and signed with the test key by minisign itself, the signature
    carrying the release's version as every release does."""
    archive = bundle_archive(next_build.executable, f"corvane-portal-{next_build.version}")
    path = tmp_path / f"corvane-portal-{next_build.version}.tar.gz"
    path.write_bytes(archive)
    minisig = update_keys.sign(path, f"version:{next_build.version}")
    return SignedRelease(next_build.version, archive, f"/download/{path.name}", signature_text(minisig))
