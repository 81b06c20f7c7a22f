"""The Linux window shell end to end: the main window's size limits, its keyboard shortcuts and
close button, the sandboxed web process, a start without XDG_RUNTIME_DIR, and starts that the
sandbox cannot serve: a file where a data folder goes, a session bus that is gone; relative
base folders."""
from __future__ import annotations

import json
import os
import re
import signal
import stat
import subprocess
import time

import pytest

from support.app import IDENTIFIER, hand_over
from support.polling import wait_until
from support.screen import on_portal_page

START = 40
RUNTIME_NAME = f"{IDENTIFIER}-{os.geteuid()}"
BUILD_ERROR = "corvane-portal: error while building the Corvane Portal app: "


def start_on_portal(launcher, portal, **kwargs):
    app = launcher.start(**kwargs)
    wid = app.wait_mapped(START)
    portal.wait_for_page("/", START)
    return app, wid


def size_of(app, wid) -> tuple[int, int]:
    geometry = app.geometry(wid)
    return geometry.width, geometry.height


def process_tree(root: int) -> dict[int, tuple[int, str]]:
    """pid -> (parent pid, command name) for root and all its descendants."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,comm="], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        pid, ppid, name = line.split(None, 2)
        table[int(pid)] = (int(ppid), name.strip())
    tree, frontier = {}, [root]
    while frontier:
        pid = frontier.pop()
        if pid in table:
            tree[pid] = table[pid]
            frontier += [child for child, (parent, _) in table.items() if parent == pid]
    return tree


def ancestors(tree: dict[int, tuple[int, str]], pid: int) -> list[str]:
    names = []
    while pid in tree:
        pid = tree[pid][0]
        if pid in tree:
            names.append(tree[pid][1])
    return names


# --------------------------------------------------------------------------- size and drawing

def test_the_window_opens_at_its_size_draws_the_page_and_keeps_its_minimum(launcher, portal):
    app, wid = start_on_portal(launcher, portal)
    assert size_of(app, wid) == (1280, 840)
    app.wait_screen("portal-drawn", on_portal_page, 20, "the portal page drawn in the window")

    # Asking the window manager for less than the minimum ends at the minimum.
    app._x("xdotool", "windowsize", wid, "200", "200", check=True)
    wait_until(lambda: size_of(app, wid) != (1280, 840), "the window resized", 10)
    time.sleep(0.5)
    assert size_of(app, wid) == (420, 520)

    app._x("xdotool", "windowsize", wid, "900", "700", check=True)
    wait_until(lambda: size_of(app, wid) == (900, 700), "the window at 900x700", 10)
    app.wait_screen("portal-resized", on_portal_page, 20, "the portal page after resizing")


SCREEN = (1920, 1080)  # the Xvfb screen, which openbox's work area covers


def frame_of(app, wid) -> tuple[int, int, int, int]:
    """The window manager's frame around the window: x, y, width, height."""
    out = app._x("xprop", "-id", wid, "_NET_FRAME_EXTENTS").stdout
    numbers = [int(n) for n in re.findall(r"-?\d+", out.partition("=")[2])]
    left, right, top, bottom = numbers if len(numbers) == 4 else (0, 0, 0, 0)
    inner = app.geometry(wid)
    return inner.x - left, inner.y - top, inner.width + left + right, inner.height + top + bottom


def test_a_remembered_size_too_big_for_the_screen_is_fitted_for_this_start_only(launcher, portal):
    state = launcher.data_home / IDENTIFIER / ".window-state.json"
    state.parent.mkdir(parents=True, exist_ok=True)
    chosen = {"width": 1900, "height": 1070, "x": 300, "y": 400, "prev_x": 300, "prev_y": 400, "maximized": False,
              "visible": True, "decorated": True, "fullscreen": False}
    state.write_text(json.dumps({"main": chosen}))
    app, wid = start_on_portal(launcher, portal)

    def inside() -> bool:
        x, y, width, height = frame_of(app, wid)
        return x >= 0 and y >= 0 and x + width <= SCREEN[0] and y + height <= SCREEN[1]

    wait_until(inside, "the whole frame on the screen", 10)
    x, y, width, height = frame_of(app, wid)
    inner = app.geometry(wid)
    # As large as the screen allows: the frame's full height, the asked width where it fits.
    assert height == SCREEN[1] and y == 0, (x, y, width, height)
    assert inner.width == min(1900, SCREEN[0] - (width - inner.width)), inner
    app.key("ctrl+q")
    assert app.wait(30) == 0
    assert json.loads(state.read_text())["main"] == chosen, "the fitted size or place was remembered"

    # A size the user then chooses is theirs.
    again, wid = start_on_portal(launcher, portal)
    wait_until(lambda: frame_of(again, wid)[1] == 0, "the window fitted again", 10)
    again._x("xdotool", "windowsize", "--sync", wid, "900", "700", check=True)
    wait_until(lambda: size_of(again, wid) == (900, 700), "the window at 900x700", 10)
    time.sleep(0.5)
    again.key("ctrl+q")
    assert again.wait(30) == 0
    main = json.loads(state.read_text())["main"]
    assert (main["width"], main["height"]) == (900, 700)


# --------------------------------------------------------------------------- shortcuts and closing

TRAY_SHOWN = "the tray shows the icon; closing the window hides it"
NO_TRAY = "no tray shows the icon; closing the window minimises it"


# With a tray to bring it back from, closing hides the window; without one (stock GNOME) it is
# minimised, so that it stays in the task list.
@pytest.mark.parametrize("how,tray", [("ctrl+w", True), ("close-button", True), ("ctrl+w", False)],
                         ids=["ctrl+w", "close-button", "ctrl+w-without-tray"])
def test_closing_hides_the_window_and_the_app_keeps_running(launcher, portal, make_desk, how, tray):
    make_desk(watcher=tray)
    app, wid = start_on_portal(launcher, portal)
    # The app says once it knows whether a tray host shows its icon.
    wait_until(lambda: app.stderr_lines(TRAY_SHOWN if tray else NO_TRAY), "the tray host settled", 20)
    since = portal.mark()
    if how == "ctrl+w":
        app.key("ctrl+w")
    else:
        # openbox closes the active window on Alt+F4, as its close button does.
        app.key("alt+F4")
    app.wait_unmapped(10)
    time.sleep(1)
    assert app.alive, app.output()[1][-2000:]
    assert app.windows(), "the window was destroyed instead of hidden"
    assert ("_NET_WM_STATE_HIDDEN" in app.net_wm_state(wid)) == (not tray), "minimised only without a tray"
    assert portal.page_loads(since=since) == [], "hiding reloaded the page"


def test_a_watcher_claiming_a_host_that_never_reads_the_icon_still_leaves_a_way_back(launcher, portal,
                                                                                     session_bus_address):
    """KDE's own watcher says a host is registered even when no panel runs: until a panel has
    read the icon, closing minimises; once one has, it hides; when that panel leaves, it
    minimises again."""
    from support.desk import Desk
    from support.dbus_observers import StatusNotifierPanel

    desk = Desk(session_bus_address, panel_reads=False).start()
    panel = None
    try:
        app, wid = start_on_portal(launcher, portal)
        item = desk.tray_item(app)
        wait_until(lambda: app.stderr_lines(NO_TRAY), "the app settled on no tray", 20)
        app.key("ctrl+w")
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in app.net_wm_state(wid), "the window minimised", 10)

        panel = StatusNotifierPanel(session_bus_address).start()  # draws the items already there
        panel.wait_for(lambda: panel.has_read(item), 20, "the icon read by the panel")
        wait_until(lambda: app.stderr_lines(TRAY_SHOWN), "the app told that a panel shows the icon", 20)
        hand_over(launcher)
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in app.net_wm_state(wid), "the window restored", 10)
        app.wait_active(10)
        app.key("ctrl+w")
        app.wait_unmapped(10)

        panel.stop()
        panel = None
        wait_until(lambda: len(app.stderr_lines(NO_TRAY)) >= 2, "the app told that the panel left", 20)
        hand_over(launcher)
        app.wait_mapped(20)
        app.wait_active(10)
        app.key("ctrl+w")
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in app.net_wm_state(wid), "the window minimised again", 10)
        assert app.alive
    finally:
        if panel is not None:
            panel.stop()
        desk.stop()


def test_f11_switches_full_screen_on_and_off(launcher, portal):
    app, wid = start_on_portal(launcher, portal)
    app.key("F11")
    wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in app.net_wm_state(wid), "full screen", 10)
    shot = app.wait_screen("full-screen", on_portal_page, 20, "the portal page in full screen")
    assert (shot.width, shot.height) == (1920, 1080)
    app.key("F11")
    wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" not in app.net_wm_state(wid), "full screen left", 10)
    wait_until(lambda: size_of(app, wid) == (1280, 840), "the window back at 1280x840", 10)


def test_ctrl_q_quits_with_status_0(launcher, portal):
    app, _ = start_on_portal(launcher, portal)
    app.key("ctrl+q")
    assert app.wait(15) == 0, app.output()[1][-2000:]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_the_system_ending_the_app_is_a_clean_quit(launcher, portal, sig):
    app, _ = start_on_portal(launcher, portal)
    assert launcher.socket_path.exists()
    os.kill(app.pid, sig)
    assert app.wait(15) == 0, app.output()[1][-2000:]
    assert not launcher.socket_path.exists(), "the single-instance socket was left behind"


# --------------------------------------------------------------------------- the web process

def test_the_web_process_runs_in_the_sandbox(launcher, portal):
    app, _ = start_on_portal(launcher, portal)
    tree = process_tree(app.pid)
    # ps shows at most 15 characters of a command name.
    web = [pid for pid, (_, name) in tree.items() if name.startswith("WebKitWebProces")]
    assert web, f"no web process under the app: {sorted(n for _, n in tree.values())}"
    for pid in web:
        assert "bwrap" in ancestors(tree, pid), f"web process {pid} runs outside the sandbox"
    assert any(name.startswith("WebKitNetworkPr") for _, name in tree.values())
    # The connecting page and the portal share one web process.
    assert len(web) == 1, f"{len(web)} web processes: {sorted(n for _, n in tree.values())}"


@pytest.mark.parametrize("squatter", [None, "loose-folder", "link"])
def test_without_xdg_runtime_dir_a_private_runtime_folder_is_made(launcher, portal, squatter):
    tmp = launcher.private_tmp
    fixed = tmp / RUNTIME_NAME
    elsewhere = launcher.folder / "elsewhere"
    if squatter == "loose-folder":
        fixed.mkdir()
        os.chmod(fixed, 0o755)
    elif squatter == "link":
        elsewhere.mkdir(mode=0o700)
        fixed.symlink_to(elsewhere)

    app, _ = start_on_portal(launcher, portal, env={"XDG_RUNTIME_DIR": ""})
    app.wait_screen("portal-without-runtime-dir", on_portal_page, 20, "the portal page")

    others = [p for p in tmp.iterdir() if p.name.startswith(RUNTIME_NAME) and p != fixed]
    if squatter is None:
        assert others == []
        used = fixed
    else:
        # A name that someone else could have prepared is never used, nor changed.
        assert len(others) == 1 and others[0].name.startswith(RUNTIME_NAME + "-"), others
        used = others[0]
        if squatter == "loose-folder":
            assert stat.S_IMODE(fixed.stat().st_mode) == 0o755 and list(fixed.iterdir()) == []
        else:
            assert fixed.is_symlink() and list(elsewhere.iterdir()) == []
    info = used.lstat()
    assert stat.S_ISDIR(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o700 and info.st_uid == os.geteuid()
    assert list(used.iterdir()), "the web engine does not use the runtime folder"
    assert app.alive


@pytest.mark.parametrize("stale", ["a file", "a folder that is gone"])
def test_a_runtime_folder_left_from_an_ended_session_is_replaced_by_a_private_one(launcher, portal, stale):
    # A shell from an old session keeps XDG_RUNTIME_DIR; a file there used to end the web
    # process at launch, and the app with it.
    old = launcher.folder / "old-run"
    if stale == "a file":
        old.write_text("not a folder")
    app, _ = start_on_portal(launcher, portal, env={"XDG_RUNTIME_DIR": str(old)})
    app.wait_screen("portal-with-stale-runtime-dir", on_portal_page, 20, "the portal page")
    used = launcher.private_tmp / RUNTIME_NAME
    assert stat.S_ISDIR(used.lstat().st_mode) and list(used.iterdir()), "the private runtime folder is not used"
    assert old.read_text() == "not a folder" if stale == "a file" else not old.exists()
    assert app.alive


# --------------------------------------------------------------------------- what the sandbox needs

def ends_with_one_line(launcher, env=None) -> str:
    """Starts the app, which must end on its own with status 1 (no signal, no core dump) and
    one line on stderr; returns the line."""
    app = launcher.start(env=env)
    status = app.wait(START)
    err = app.output()[1]
    assert status == 1, f"ended with {status} (negative: a signal): {err[-2000:]}"
    lines = [line for line in err.splitlines() if line.strip()]
    assert len(lines) == 1 and lines[0].startswith(BUILD_ERROR), err
    return lines[0]


@pytest.mark.parametrize("in_the_way", ["", "webkit", "webkit/mediakeys"])
def test_a_file_in_the_way_of_a_data_folder_ends_the_start_with_one_line(launcher, portal, in_the_way):
    # The web process's sandbox binds <data>/webkit/mediakeys/v1; a file anywhere on that road
    # used to end the web process at launch and the app with a core dump, at every login.
    blocked = launcher.data_home / IDENTIFIER / in_the_way if in_the_way else launcher.data_home / IDENTIFIER
    blocked.parent.mkdir(parents=True, exist_ok=True)
    blocked.write_text("the user's own file")
    line = ends_with_one_line(launcher)
    assert line.endswith(f": cannot make the folder {blocked}: a file is in its place"), line
    assert blocked.read_text() == "the user's own file"
    assert not portal.requests_for("/healthz")

    # Moved away, the next start works.
    blocked.rename(blocked.with_name("moved"))
    start_on_portal(launcher, portal)


def test_a_bus_address_list_with_a_gone_address_first_starts_on_the_address_that_serves(launcher, portal):
    # A list is tried in order by the bus library, but the web engine's sandbox bound the
    # folder of the first "unix:path=" it found, and the web process died where it was gone.
    real = launcher.env["DBUS_SESSION_BUS_ADDRESS"]
    listed = f"unix:path={launcher.folder / 'old-session' / 'bus'};{real}"
    app, _ = start_on_portal(launcher, portal, env={"DBUS_SESSION_BUS_ADDRESS": listed})
    app.wait_screen("portal-with-a-bus-address-list", on_portal_page, 20, "the portal page")
    assert app.alive


def test_relative_data_and_cache_folders_are_ignored_as_the_base_directory_rules_say(launcher, portal):
    # A relative value is not a base folder: the engine's data goes where the app's own does,
    # under the home, not under whatever folder the app was started in (or the start ends).
    started_in = launcher.folder / "started-in"
    started_in.mkdir()
    app, _ = start_on_portal(launcher, portal, env={"XDG_DATA_HOME": "rel-data", "XDG_CACHE_HOME": "rel-cache"},
                             cwd=started_in)
    assert (launcher.home / ".local" / "share" / IDENTIFIER / "webkit" / "mediakeys" / "v1").is_dir()
    assert (launcher.home / ".cache" / IDENTIFIER / "webkit").is_dir()
    # (Other libraries read the variables themselves: Mesa keeps its shader cache at rel-cache.)
    assert not (started_in / "rel-data").exists() and not (started_in / "rel-cache" / IDENTIFIER).exists()
    assert app.alive


@pytest.mark.parametrize("socket_folder", ["gone", "there"])
def test_a_session_bus_that_is_gone_ends_the_start_with_one_line(launcher, portal, socket_folder):
    # A shell from an old session (tmux, ssh) keeps the address of a bus that has ended.
    folder = launcher.folder / "old-session"
    if socket_folder == "there":
        folder.mkdir()
    address = f"unix:path={folder / 'bus'}"
    line = ends_with_one_line(launcher, env={"DBUS_SESSION_BUS_ADDRESS": address})
    assert f": the session bus {address} cannot be reached: " in line, line
    assert not portal.requests_for("/healthz")
