"""Start-up end to end: the connecting page, its hand-over to the portal and its retries,
--hidden, and the single-instance hand-over between launches."""
from __future__ import annotations

import os
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time

from pathlib import Path

import pytest

from support.app import IDENTIFIER, SOCKET_NAME, hand_over
from support.polling import wait_until
from support.screen import GOLD, on_connecting_page, on_portal_page

USER_AGENT_BASE = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
                   "(KHTML, like Gecko) Version/18.0 Safari/605.1.15 CorvaneDesktop/")


@pytest.fixture
def user_agent(app_version) -> str:
    return USER_AGENT_BASE + app_version


NOBODY = 65534
# The window backend, which the executable loads from its own folder.
BACKEND_MODULE = "libcorvane-shell-gtk.so"
BUILD_ERROR = "corvane-portal: error while building the Corvane Portal app: "
# First window and first page load; generous because other builds may share the machine.
START = 60

# Sends a second launch's whole message, then waits until the app has closed the connection,
# that is, until it has dealt with the message.
SECOND_LAUNCH = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
s.connect(sys.argv[1])
try:
    s.sendall(b"/\\0\\0corvane-portal")
    s.shutdown(socket.SHUT_WR)
except (BrokenPipeError, ConnectionResetError):
    print("refused")  # closed by the app before all of it was sent
    sys.exit(0)
try:
    while s.recv(64):
        pass
except ConnectionResetError:
    pass  # closed without reading what was sent
print("served")
"""


# The gold icon sits above the middle of the window; the dot or the button below it.
BELOW_ICON = (0.55, 1.0)


def checking(shot) -> bool:
    """Connecting page with the dot at most (8x8 pixels): no button."""
    return on_connecting_page(shot) and shot.count(GOLD, 30, BELOW_ICON) < 300


def failed(shot) -> bool:
    """Connecting page showing the gold "Try again" button (about 95x37 pixels)."""
    return on_connecting_page(shot) and shot.count(GOLD, 30, BELOW_ICON) > 1500


# How late the page's retry timer may fire, its check included. Fixed: an allowance that grew
# with a slow start-up would let a wrong period pass just when the machine is busy.
TIMER_LATENESS = 3.0


def is_socket(path) -> bool:
    try:
        return stat.S_ISSOCK(os.lstat(path).st_mode)
    except FileNotFoundError:
        return False


def wait_listening(launcher, timeout: float = START) -> None:
    """Until the running instance's single-instance socket exists."""
    wait_until(lambda: is_socket(launcher.socket_path), f"a single-instance socket at {launcher.socket_path}",
               timeout, 0.05)


# --------------------------------------------------------------------------- connecting page

def test_window_opens_on_the_connecting_page_and_moves_to_the_portal_root(launcher, portal, user_agent, app_version):
    # The health answer is held until the connecting page has been seen.
    portal.hold_health()
    app = launcher.start()
    app.wait_mapped(START)

    geometry = app.geometry()
    assert (geometry.width, geometry.height) == (1280, 840)
    health = portal.wait_for("/healthz", START)
    app.wait_screen("connecting-page", checking, 20, "the connecting page, checking")
    assert not portal.requests_for("/"), "the hand-over came before the portal had answered"

    released = portal.release_health()
    root = portal.wait_for("/", 20)
    assert (root.method, root.query) == ("GET", {})
    assert root.time > released, "the hand-over came before the portal had answered"
    # Pages and the connecting page's own check both carry the desktop token.
    assert health.user_agent == user_agent
    assert root.user_agent == user_agent
    assert root.user_agent.endswith("CorvaneDesktop/" + app_version)

    loaded = portal.wait_for_page("/", START)
    assert loaded.arg("history") == "1", "the connecting page stayed in the window's history"
    app.wait_screen("portal-root", on_portal_page, 20, "the portal's root page")
    assert len(portal.requests_for("/healthz")) == 1
    assert app.alive


def test_portal_down_shows_the_failure_and_retries_every_ten_seconds(launcher, portal, user_agent):
    portal.stop()
    app = launcher.start()
    app.wait_mapped(START)
    app.wait_screen("connecting-failed", failed, 20, 'the failure text and "Try again"')

    # Back, but every check still fails at once: two failing checks in a row show the retry
    # period, both timed by the portal.
    since = portal.mark()
    portal.set_health(fail=True)
    portal.start()
    first, second = portal.wait_for_count("/healthz", 2, 30, since=since)[:2]
    assert 9.9 <= second.time - first.time <= 10 + TIMER_LATENESS, \
        f"retry after {second.time - first.time:.1f} s (allowed {TIMER_LATENESS:.1f} s late)"
    assert second.user_agent == user_agent

    portal.set_health(200)
    retry = portal.wait_for("/healthz", 15, since=second.index + 1)
    portal.wait_for("/", 10, since=retry.index)
    app.wait_screen("portal-after-retry", on_portal_page, 20, "the portal's root page after the retry")


def test_try_again_checks_at_once(launcher, portal):
    portal.set_health(fail=True)
    app = launcher.start()
    app.wait_mapped(START)
    # A click must land well inside the 10 s retry pause to tell its check from the timer's; on
    # a slow machine it may not, and then the next failure is used.
    for attempt in range(3):
        failed_check = portal.wait_for("/healthz", START, since=portal.mark() if attempt else 0)
        shot = app.wait_screen("waiting-for-retry", failed, 20, 'the "Try again" button')
        button = shot.centre_of(GOLD, 30, BELOW_ICON)
        if time.monotonic() - failed_check.time > 5:
            continue
        since = portal.mark()
        portal.set_health(200)
        clicked = time.monotonic()
        app.click(*button)
        check = portal.wait_for("/healthz", 15, since=since)
        assert check.time >= clicked
        # The click's own check, not the retry timer's.
        assert check.time - failed_check.time < 9.5, f"check {check.time - failed_check.time:.1f} s after the failure"
        portal.wait_for("/", 10, since=since)
        app.wait_screen("portal-after-try-again", on_portal_page, 20, "the portal's root page")
        return
    pytest.fail("never saw a failure soon enough to click inside the retry pause")


@pytest.mark.parametrize("status", [503, 404])
def test_an_error_status_from_the_health_check_still_hands_over(launcher, portal, status):
    portal.set_health(status)
    app = launcher.start()
    health = portal.wait_for("/healthz", START)
    portal.wait_for("/", 20, since=health.index)
    portal.wait_for_page("/", START)
    app.wait_screen(f"portal-after-{status}", on_portal_page, 20, "the portal's root page")
    assert len(portal.requests_for("/healthz")) == 1


def test_a_health_check_slower_than_eight_seconds_fails_and_is_retried(launcher, portal):
    portal.set_health(200, delay=9, checks=1)
    app = launcher.start()
    first = portal.wait_for("/healthz", START)
    app.wait_mapped(START)
    app.wait_screen("slow-check-failed", failed, 12, 'the failure text after the 8 s time-out')
    assert time.monotonic() - first.time >= 7.0, "the check gave up before 8 s"
    assert not portal.requests_for("/", since=first.index)

    second = portal.wait_for("/healthz", 30, since=first.index + 1)
    # Aborted at 8 s, then retried 10 s later.
    assert 16.5 <= second.time - first.time <= 18 + TIMER_LATENESS, \
        f"second check after {second.time - first.time:.1f} s (allowed {TIMER_LATENESS:.1f} s late)"
    portal.wait_for("/", 10, since=second.index)
    app.wait_screen("portal-after-slow-check", on_portal_page, 20, "the portal's root page")


# --------------------------------------------------------------------------- command line

@pytest.mark.parametrize("args", [["--hidden"], ["--verbose", "--hidden"], ["--hidden", "--hidden", "extra"]])
def test_hidden_keeps_the_window_unmapped(launcher, portal, args):
    app = launcher.start(*args)
    wait_listening(launcher)
    # The root page loaded: the setup step, which would have shown the window, is long over.
    portal.wait_for_page("/", START)
    time.sleep(1)
    assert app.alive
    assert not app.is_mapped(), "the window was shown despite --hidden"


def test_arguments_that_only_resemble_hidden_are_ignored(launcher, portal):
    app = launcher.start("--HIDDEN", "-hidden", "---hidden", "--hidden=1", "--hidden ", " --hidden",
                         "--no-such-option", "plain-word")
    app.wait_mapped(START)
    portal.wait_for_page("/", START)
    assert app.alive


# --------------------------------------------------------------------------- single instance

@pytest.mark.parametrize("first_args, second_args, minimise", [
    ((), (), False),
    ((), (), True),
    (("--hidden",), (), False),
    (("--hidden",), ("--hidden",), False),
], ids=["shown", "minimised", "hidden", "hidden-second-hidden"])
def test_a_second_launch_brings_the_first_window_up_and_exits(launcher, portal, first_args, second_args, minimise):
    first = launcher.start(*first_args)
    wait_listening(launcher)
    if first_args:
        portal.wait_for("/healthz", START)
        assert not first.is_mapped()
    else:
        first.wait_mapped(START)
    if minimise:
        first.minimize()
        first.wait_unmapped(10)
        assert "_NET_WM_STATE_HIDDEN" in first.net_wm_state()

    # How fast it hands over is measured by bench/startup; here it must end on its own.
    hand_over(launcher, *second_args)

    wid = first.wait_mapped(10)
    assert "_NET_WM_STATE_HIDDEN" not in first.net_wm_state(wid)
    first.wait_active(5)
    assert first.alive
    # Brought up with its page, not blank.
    first.wait_screen("after-second-launch", lambda s: on_portal_page(s) or on_connecting_page(s), 20,
                      "a painted page")


def test_a_second_launch_sends_its_directory_and_arguments(launcher, tmp_path):
    """A listener of our own (same user) stands in for the first instance."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(launcher.socket_path))
    listener.listen(1)
    listener.settimeout(30)
    work = tmp_path / "work dir"
    work.mkdir()
    # The long argument fills the socket's buffer, so the second launch stays blocked in the
    # hand-over until this side reads: it can be looked at while it runs.
    args = ("--hidden", "corvane://signin?t=abc123", "two words", "", "x" * 120_000, "y" * 120_000)
    second = launcher.start(*args, cwd=work)
    conn, _ = listener.accept()
    conn.settimeout(10)
    data = conn.recv(4096)
    time.sleep(0.5)
    assert second.alive, "the second launch did not wait to finish its message"
    assert not second.windows(), "the second launch made a window of its own"
    while chunk := conn.recv(65536):
        data += chunk
    conn.close()
    listener.close()
    assert second.wait(10) == 0
    expected = str(work).encode() + b"\0\0" + b"\0".join([str(launcher.app).encode(), *(a.encode() for a in args)])
    assert data == expected


@pytest.mark.parametrize("kind", ["regular-file", "dead-socket"])
def test_a_stale_socket_file_is_cleared(launcher, portal, kind):
    path = launcher.socket_path
    if kind == "regular-file":
        path.write_bytes(b"left over")
    else:
        dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        dead.bind(str(path))
        dead.close()  # the file stays, nobody listens
    app = launcher.start()
    app.wait_mapped(START)
    wait_listening(launcher)
    assert os.lstat(path).st_uid == os.geteuid()
    hand_over(launcher)
    assert app.alive


def test_a_socket_of_another_user_is_never_written_to(launcher, portal):
    path = launcher.socket_path
    foreign = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    foreign.bind(str(path))
    foreign.listen(4)
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, 0o777)
    received: list[bytes] = []
    connections = []
    stop = threading.Event()

    def serve():
        foreign.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = foreign.accept()
            except socket.timeout:
                continue
            connections.append(conn)
            conn.settimeout(2)
            try:
                while chunk := conn.recv(4096):
                    received.append(chunk)
            except OSError:
                pass
            conn.close()

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    try:
        app = launcher.start("--sent-to-a-stranger")
        # It runs, listening at the socket in this user's private folder instead.
        app.wait_mapped(START)
        portal.wait_for_page("/", START)
        private = launcher.cache_home / IDENTIFIER / "si.sock"
        wait_until(lambda: private.is_socket(), f"a socket at {private}", 10)
        # So this user's next launch still finds it, while the stranger's file is there.
        again = launcher.start("--also-not-for-the-stranger")
        assert again.wait(20) == 0, "a later launch hands over to the running one"
        time.sleep(1)
    finally:
        stop.set()
        server.join(5)
        foreign.close()
    assert received == [], f"the app wrote to another user's socket: {b''.join(received)!r}"
    assert app.alive
    assert os.lstat(path).st_uid == NOBODY, "another user's socket file was replaced"


def test_another_user_cannot_bring_the_window_up(launcher, portal):
    app = launcher.start("--hidden")
    wait_listening(launcher)
    portal.wait_for("/healthz", START)
    mode = stat.S_IMODE(os.lstat(launcher.socket_path).st_mode)
    assert mode & 0o077 == 0, f"the single-instance socket is open to others: {oct(mode)}"

    # Opened up, so that only the app's own check of the peer stands in the stranger's way.
    os.chmod(launcher.socket_path, 0o777)

    def second_launch(**as_user) -> str:
        """Does what a second launch does, through a descriptor of the socket's folder."""
        folder = os.open(launcher.private_tmp, os.O_PATH)
        try:
            attempt = subprocess.run(
                [sys.executable, "-c", SECOND_LAUNCH, f"/proc/self/fd/{folder}/{SOCKET_NAME}"],
                pass_fds=(folder,), capture_output=True, text=True, timeout=30, **as_user)
        finally:
            os.close(folder)
        return attempt.stdout.strip() or attempt.stderr

    # The same message from this user brings the window up; how long that takes here and now
    # is how long the stranger's message is given to do the same.
    def own_launch() -> None:
        assert second_launch() == "served", "this user's message was not sent"

    time_to_show = app.time_to_show(own_launch)
    app.key("ctrl+w")
    app.wait_unmapped()

    # The app looks at who connected as soon as it accepts, so the stranger's message may be cut
    # short by the app closing the connection.
    assert second_launch(user=NOBODY, group=NOBODY, extra_groups=[]) in ("served", "refused"), \
        "the stranger could not connect"
    app.assert_stays_hidden(time_to_show, "a message from another user brought the window up")
    assert app.alive

    # This user's launches still get through afterwards.
    own_launch()
    app.wait_mapped(60)


# --------------------------------------------------------------------------- the backend module

def copy_of_the_app(launcher, folder: Path, module: bytes | None) -> Path:
    """The executable copied into folder with `module` as the backend beside it (None: none)."""
    folder.mkdir()
    executable = folder / launcher.app.name
    shutil.copy2(launcher.app, executable)
    if module is not None:
        (folder / BACKEND_MODULE).write_bytes(module)
    return executable


@pytest.mark.parametrize("kind", ["missing", "empty", "cut-short", "not-a-library"])
def test_a_missing_or_broken_backend_ends_with_one_line_and_a_failure_status(launcher, portal, tmp_path, kind):
    real_app = launcher.app
    module = {"missing": None, "empty": b"", "not-a-library": b"#!/bin/sh\nexit 0\n",
              "cut-short": (real_app.parent / BACKEND_MODULE).read_bytes()[:65536]}[kind]
    launcher.app = copy_of_the_app(launcher, tmp_path / "app", module)
    broken = launcher.start()
    status = broken.wait(30)
    err = broken.output()[1]
    assert status == 1, f"ended with {status} (negative: a signal): {err[-2000:]}"
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(BUILD_ERROR), err
    assert str(tmp_path / "app" / BACKEND_MODULE) in lines[0]
    assert not portal.requests_for("/healthz")

    # It left nothing behind that would stop the next start.
    launcher.app = real_app
    app = launcher.start()
    app.wait_mapped(START)
    wait_listening(launcher)


def test_a_second_launch_hands_over_without_loading_the_backend(launcher, portal, tmp_path):
    first = launcher.start("--hidden")
    wait_listening(launcher)
    portal.wait_for("/healthz", START)
    # Its own backend could not even be loaded: the hand-over must come first.
    launcher.app = copy_of_the_app(launcher, tmp_path / "app", b"not a library")
    hand_over(launcher)
    assert launcher.processes[-1].output()[1] == ""
    first.wait_mapped(10)
    assert first.alive


# --------------------------------------------------------------------------- answers without a window

@pytest.mark.parametrize("display", ["with-display", "without-display"])
@pytest.mark.parametrize("switch", ["--help", "-h", "--version"])
def test_help_and_version_answer_before_any_window_tray_or_socket(launcher, portal, tmp_path, switch, display,
                                                                  app_version):
    # A backend that cannot even be loaded: the answer must come before the window system.
    launcher.app = copy_of_the_app(launcher, tmp_path / "app", b"not a library")
    if display == "without-display":
        launcher.env.pop("DISPLAY")
    answer = launcher.start(switch)
    status = answer.wait(30)
    out, err = answer.output()
    assert (status, err) == (0, ""), (status, out, err)
    if switch == "--version":
        assert out == f"Corvane Portal {app_version}\n"
    else:
        usage = out
        assert usage.startswith("Usage: corvane-portal "), usage
        for named in ("--hidden", "corvane://", "--install", "--prefix", "--no-start", "--uninstall",
                      "--remove-data", "--version", "--help"):
            assert named in usage, f"{named} is not in the usage text:\n{usage}"
    assert not is_socket(launcher.socket_path)
    assert not portal.requests_for("/healthz")
