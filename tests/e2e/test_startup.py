"""Start-up end to end: the connecting page, its hand-over to the portal and its retries,
--hidden, and the single-instance hand-over between launches."""
from __future__ import annotations

import os
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest
from conftest import SOCKET_NAME

USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
              "(KHTML, like Gecko) Version/18.0 Safari/605.1.15 CorvaneDesktop/0.1.1")

# Colours of the connecting page and of the test portal's pages.
CONNECTING_BACKGROUND = "#0b0e13"
GOLD = "#d7ae19"  # the pulsing dot (8x8) and the "Try again" button
PORTAL_BACKGROUND = "#f5f3ee"
PORTAL_HEADER = "#1d3b5a"

NOBODY = 65534
# First window and first page load; generous because other builds may share the machine.
START = 60

SECOND_LAUNCH_AS_STRANGER = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
    s.sendall(b"/\\0\\0corvane-portal")
    s.close()
    print("sent")
except PermissionError:
    print("refused")
"""


def on_connecting_page(shot) -> bool:
    return shot.share(CONNECTING_BACKGROUND) > 0.8


# The gold icon sits above the middle of the window; the dot or the button below it.
BELOW_ICON = (0.55, 1.0)


def checking(shot) -> bool:
    """Connecting page with the dot at most (8x8 pixels): no button."""
    return on_connecting_page(shot) and shot.count(GOLD, 30, BELOW_ICON) < 300


def failed(shot) -> bool:
    """Connecting page showing the gold "Try again" button (about 95x37 pixels)."""
    return on_connecting_page(shot) and shot.count(GOLD, 30, BELOW_ICON) > 1500


def on_portal_page(shot) -> bool:
    return shot.share(PORTAL_BACKGROUND) > 0.3 and shot.share(PORTAL_HEADER) > 0.02


def wait_listening(launcher, timeout: float = START) -> None:
    """Until the running instance's single-instance socket exists."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if stat.S_ISSOCK(os.lstat(launcher.socket_path).st_mode):
                return
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise AssertionError(f"no single-instance socket at {launcher.socket_path} after {timeout} s")


def hand_over(launcher, *args: str) -> float:
    """Runs a second launch; asserts it exits 0 on its own and returns how long it took."""
    second = launcher.start(*args)
    status = second.wait(15)
    elapsed = time.monotonic() - second.started
    assert status == 0, f"second launch ended with {status}: {second.output()[1][-2000:]}"
    return elapsed


# --------------------------------------------------------------------------- connecting page

def test_window_opens_on_the_connecting_page_and_moves_to_the_portal_root(launcher, portal):
    # A slow health answer keeps the connecting page up long enough to be seen.
    portal.set_health(200, delay=6)
    app = launcher.start()
    app.wait_mapped(START)

    geometry = app.geometry()
    assert (geometry.width, geometry.height) == (1280, 840)
    app.wait_screen("connecting-page", checking, 10, "the connecting page, checking")

    health = portal.wait_for("/healthz", START)
    root = portal.wait_for("/", 20)
    assert (root.method, root.query) == ("GET", {})
    assert root.time - health.time >= 5.5, "the hand-over came before the portal had answered"
    # Pages and the connecting page's own check both carry the desktop token.
    assert health.user_agent == USER_AGENT
    assert root.user_agent == USER_AGENT
    assert root.user_agent.endswith("CorvaneDesktop/0.1.1")

    loaded = portal.wait_for_page("/", START)
    assert loaded.arg("history") == "1", "the connecting page stayed in the window's history"
    app.wait_screen("portal-root", on_portal_page, 20, "the portal's root page")
    assert len(portal.requests_for("/healthz")) == 1
    assert app.alive


def test_portal_down_shows_the_failure_and_retries_every_ten_seconds(launcher, portal):
    portal.stop()
    app = launcher.start()
    app.wait_mapped(START)
    app.wait_screen("connecting-failed", failed, 20, 'the failure text and "Try again"')
    seen_failed = time.monotonic()

    since = portal.mark()
    time.sleep(2)
    portal.start()
    retry = portal.wait_for("/healthz", 15, since=since)
    # The retry runs 10 s after the failure, which came a little before it was seen.
    assert 6.0 <= retry.time - seen_failed <= 11.5, f"retry after {retry.time - seen_failed:.1f} s"
    assert retry.user_agent == USER_AGENT

    portal.wait_for("/", 10, since=since)
    app.wait_screen("portal-after-retry", on_portal_page, 20, "the portal's root page after the retry")


def test_try_again_checks_at_once(launcher, portal):
    portal.stop()
    app = launcher.start()
    app.wait_mapped(START)
    shot = app.wait_screen("waiting-for-retry", failed, 20, 'the "Try again" button')
    seen_failed = time.monotonic()
    button = shot.centre_of(GOLD, 30, BELOW_ICON)
    since = portal.mark()
    portal.start()
    time.sleep(1)
    clicked = time.monotonic()
    app.click(*button)
    check = portal.wait_for("/healthz", 8, since=since)
    # The click's own check, long before the 10 s retry timer would fire.
    assert check.time - clicked < 2.5, f"check {check.time - clicked:.1f} s after the click"
    assert check.time - seen_failed < 6
    portal.wait_for("/", 10, since=since)
    app.wait_screen("portal-after-try-again", on_portal_page, 20, "the portal's root page")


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
    portal.set_health(200, delay=9)
    app = launcher.start()
    first = portal.wait_for("/healthz", START)
    app.wait_mapped(START)
    app.wait_screen("slow-check-failed", failed, 12, 'the failure text after the 8 s time-out')
    assert time.monotonic() - first.time >= 7.0, "the check gave up before 8 s"
    assert not portal.requests_for("/", since=first.index)

    portal.set_health(200)
    second = portal.wait_for("/healthz", 15, since=first.index + 1)
    # Aborted at 8 s, then retried 10 s later.
    assert 16.5 <= second.time - first.time <= 20.0, f"second check after {second.time - first.time:.1f} s"
    portal.wait_for("/", 10, since=second.index)
    app.wait_screen("portal-after-slow-check", on_portal_page, 20, "the portal's root page")


# --------------------------------------------------------------------------- command line

@pytest.mark.parametrize("args", [["--hidden"], ["--verbose", "--hidden"], ["--hidden", "--hidden", "extra"]])
def test_hidden_keeps_the_window_unmapped(launcher, portal, args):
    app = launcher.start(*args)
    portal.wait_for("/healthz", START)
    wait_listening(launcher)
    time.sleep(2)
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

    elapsed = hand_over(launcher, *second_args)
    assert elapsed < 5, f"the second launch took {elapsed:.1f} s to hand over"

    wid = first.wait_mapped(10)
    assert "_NET_WM_STATE_HIDDEN" not in first.net_wm_state(wid)
    deadline = time.monotonic() + 5
    while not first.is_active() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert first.is_active(), "the first instance's window did not get the focus"
    assert first.alive
    # Brought up with its page, not blank.
    first.wait_screen("after-second-launch", lambda s: on_portal_page(s) or on_connecting_page(s), 20,
                      "a painted page")


def test_a_second_launch_sends_its_directory_and_arguments(launcher, tmp_path):
    """A listener of our own (same user) stands in for the first instance."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(launcher.socket_path))
    listener.listen(1)
    listener.settimeout(20)
    work = tmp_path / "work dir"
    work.mkdir()
    args = ("--hidden", "corvane://signin?t=abc123", "two words", "")
    second = launcher.start(*args, cwd=work)
    conn, _ = listener.accept()
    conn.settimeout(10)
    data = b""
    while chunk := conn.recv(4096):
        data += chunk
    conn.close()
    listener.close()
    assert second.wait(10) == 0
    expected = str(work).encode() + b"\0\0" + b"\0".join([str(launcher.app).encode(), *(a.encode() for a in args)])
    assert data == expected
    assert not second.windows()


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
        # It runs on its own, without single-instance protection.
        app.wait_mapped(START)
        portal.wait_for_page("/", START)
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

    # As nobody, do what a second launch does. The socket is reached through a descriptor of
    # its folder, so only the socket's own permissions (and the app's checks) stand in the way.
    folder = os.open(launcher.private_tmp, os.O_PATH)
    try:
        attempt = subprocess.run(
            [sys.executable, "-c", SECOND_LAUNCH_AS_STRANGER, f"/proc/self/fd/{folder}/{SOCKET_NAME}"],
            pass_fds=(folder,), user=NOBODY, group=NOBODY, extra_groups=[], capture_output=True, text=True,
            timeout=20)
    finally:
        os.close(folder)
    assert attempt.stdout.strip() in ("refused", "sent"), attempt.stderr
    time.sleep(3)
    assert app.alive
    assert not app.is_mapped(), "a message from another user brought the window up"
