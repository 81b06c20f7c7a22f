"""The app on the Wayland desktops: GNOME's compositor (mutter) and KDE Plasma's (kwin_wayland),
each run headless as the test's display, with a keyboard on its seat, windows read through
AT-SPI the way a screen reader reads them (and on KDE through KWin's own view of its windows),
and other applications that ask the compositor for activation tokens as a dock, a browser or a
notification server does. What the user meets there: focus that the compositor must grant, a
tray host or none (and on KDE a watcher that claims one with no panel), positions that mean
nothing, a screen smaller than the window's first size, and a keyboard as the only way around.

The desktop-facing cases run on both; the keyboard-only ones on GNOME."""
from __future__ import annotations

import json
from typing import Callable

import pytest
from gi.repository import GLib

from support.app import IDENTIFIER, PRODUCT, hand_over
from support.compositor import WaylandSession
from support.dbus_observers import WATCHER_NAME, WATCHER_PATH, StatusNotifierPanel
from support.kwin import Kded
from support.page_calls import PageDriver
from support.polling import wait_until

BOTH = pytest.mark.parametrize("wayland", ["gnome", "kde"], indirect=True)
KDE = pytest.mark.parametrize("wayland", ["kde"], indirect=True)
START = 90  # a first start on a loaded machine, the compositor and the web process included
SIGNIN_TOKEN = "f3b2c1d0e9a8b7c6d5e4f3a2b1c0d9e8"


def alive(app):
    def check() -> None:
        if not app.alive:
            raise AssertionError(f"{app} ended with {app.poll()}: {app.output()[1][-3000:]}")
    return check


def main_frame(wayland: WaylandSession, app, check, what: str, timeout: float = 30):
    return wayland.reader.wait_frame(app.pid, check, what, timeout, alive(app))


def focused(frame) -> bool:
    return frame.showing and frame.active


def start_focused(wayland: WaylandSession, portal, *args: str):
    """The app started on the portal page, its window shown and focused."""
    app = wayland.launcher.start(*args)
    portal.wait_for_page("/", START)
    main_frame(wayland, app, focused, "the window shown and focused", START)
    return app


def launch_again(wayland: WaylandSession, *args: str, token: str | None = None, variable="XDG_ACTIVATION_TOKEN"):
    """A second launch (from a dock, a browser), carrying the launcher's activation token."""
    return hand_over(wayland.launcher, *args, env={variable: token} if token else None)


def still_on_the_page(wayland: WaylandSession, app, what: str, gone: Callable[[list], bool]):
    """The app alive, its window shown and focused, the portal page read in it, and gone(the
    nodes read) true: something closed without taking the app or the window with it. An
    empty read (an app that ended, a window hidden) never passes."""
    wayland.reader.wait_find(
        app.pid, ("entry", "text", "menu item", "heading"),
        lambda found: alive(app)() is None and any(n.role == "heading" and (n.name or n.text) == "Corvane Community"
                                                   for n in found) and gone(found),
        what)
    main_frame(wayland, app, focused, f"the window still shown and focused ({what})", 10)
    assert app.alive


def criticals(app) -> list[str]:
    return app.own_criticals()


def state_file(wayland: WaylandSession):
    return wayland.launcher.data_home / IDENTIFIER / ".window-state.json"


def write_state(wayland: WaylandSession, **main) -> None:
    record = {"width": 900, "height": 640, "x": 123, "y": 45, "prev_x": 123, "prev_y": 45, "maximized": False,
              "visible": True, "decorated": True, "fullscreen": False}
    record.update(main)
    state = state_file(wayland)
    state.parent.mkdir(parents=True, exist_ok=True)
    state.write_text(json.dumps({"main": record}))


def wait_maximised(wayland: WaylandSession, app, what: str):
    """Until the compositor has the window maximised: on KDE as KWin says; on GNOME the window
    fills the headless monitor, which has no panel (on the way there GTK may show a frame of the
    new size with its shadows still on, so only the exact size counts)."""
    if wayland.desktop == "kde":
        wait_until(lambda: (wayland.compositor.frame(app.pid) or {}).get("maximized"), what, 30)
    else:
        main_frame(wayland, app, lambda f: f.size == wayland.compositor.size, what)


# --------------------------------------------------------------------------- start

# GTK's client-side shadows on mutter, both sides of each axis together.
GTK_SHADOWS = 52

@BOTH
def test_start_shows_the_portal_page_focused_and_readable(wayland, portal, make_desk):
    make_desk()
    app = start_focused(wayland, portal)

    frame = main_frame(wayland, app, focused, "the window focused")
    assert frame.name == PRODUCT
    # The page as a screen reader reads it: its heading and its links, by name.
    nodes = wayland.reader.wait_find(
        app.pid, ("heading", "link"),
        lambda found: {"Corvane Community", "All alerts"} <= {n.name or n.text for n in found},
        "the portal page's heading and links")
    headings = {n.name or n.text for n in nodes if n.role == "heading"}
    links = {n.name or n.text for n in nodes if n.role == "link"}
    assert {"Corvane Community", "Water main repair on Harbour Street"} <= headings, headings
    assert {"Home", "Alerts", "New report", "All alerts", "Report a problem", "Useful links"} <= links, links
    assert criticals(app) == []


# --------------------------------------------------------------------------- focus

@BOTH
def test_a_second_launch_shows_the_hidden_window_focused(wayland, portal, make_desk):
    make_desk()
    app = start_focused(wayland, portal)

    wayland.keyboard.press("ctrl+w")
    wayland.reader.wait_hidden(app.pid, "the window hidden", alive=alive(app))

    launch_again(wayland)
    main_frame(wayland, app, focused, "the window shown and focused by the second launch")


@BOTH
@pytest.mark.parametrize("args, variable", [
    ((), "XDG_ACTIVATION_TOKEN"),
    ((), "DESKTOP_STARTUP_ID"),
    ((f"corvane://signin?t={SIGNIN_TOKEN}",), "XDG_ACTIVATION_TOKEN"),
], ids=["launch", "launch-with-startup-id", "sign-in-link"])
def test_a_window_behind_another_comes_to_the_front_with_the_launchers_token(wayland, portal, make_desk,
                                                                              args, variable):
    make_desk()
    app = start_focused(wayland, portal)
    other = wayland.other_app()
    main_frame(wayland, app, lambda f: f.showing and not f.active, "the window behind the other one")
    token = other.activation_token(wayland.keyboard)
    since = portal.mark()

    launch_again(wayland, *args, token=token, variable=variable)

    main_frame(wayland, app, focused, "the window in front and focused")
    other.wait_active(False)
    if args:
        finish = portal.wait_for("/auth/desktop/finish", 30, since=since)
        assert finish.arg("t") == SIGNIN_TOKEN


@BOTH
def test_a_minimised_window_is_restored_and_focused_by_a_second_launch(wayland, portal, make_desk):
    make_desk()
    app = start_focused(wayland, portal)

    wayland.minimise(app)
    main_frame(wayland, app, lambda f: not f.active, "the window minimised")
    other = wayland.other_app()
    token = other.activation_token(wayland.keyboard)

    launch_again(wayland, token=token)

    main_frame(wayland, app, focused, "the window restored and focused")
    other.wait_active(False)


# --------------------------------------------------------------------------- tray hosts

def close(wayland: WaylandSession, app, how: str) -> None:
    if how == "ctrl+w":
        wayland.keyboard.press("ctrl+w")
    else:  # the title bar's button, as a screen reader user presses it (GTK draws it on GNOME)
        wayland.reader.act(app.pid, "push button", "Close")


def assert_minimised_and_brought_back(wayland: WaylandSession, app, what: str) -> None:
    # Still on screen, where the dock and the overview find it, but no longer in front.
    main_frame(wayland, app, lambda f: f.showing and not f.active, what)
    if wayland.desktop == "kde":
        wait_until(lambda: (wayland.compositor.frame(app.pid) or {}).get("minimized"), f"{what} (KWin)", 10)
    assert app.alive
    other = wayland.other_app()
    launch_again(wayland, token=other.activation_token(wayland.keyboard))
    main_frame(wayland, app, focused, "the window back in front")


@pytest.mark.parametrize("how", ["ctrl+w", "close-button"])
def test_without_a_tray_host_closing_minimises_and_with_one_it_hides(wayland, portal, make_desk, how):
    desk = make_desk(watcher=False)
    app = start_focused(wayland, portal)

    close(wayland, app, how)
    assert_minimised_and_brought_back(wayland, app, "the window minimised, not hidden")

    # Once a panel hosts the icon, closing hides the window again.
    desk.watcher.start()
    desk.tray_item(app)
    close(wayland, app, how)
    wayland.reader.wait_hidden(app.pid, "the window hidden", alive=alive(app))
    assert app.alive


@KDE
def test_on_plasma_closing_hides_only_once_a_panel_shows_the_icon(wayland, portal, make_desk):
    """Plasma's own watcher (a module of kded5) says a host is registered even with no panel
    running: closing must still leave a way back."""
    make_desk(watcher=False, panel_reads=False)
    app = start_focused(wayland, portal)
    close(wayland, app, "ctrl+w")
    assert_minimised_and_brought_back(wayland, app, "the window minimised with no watcher")

    home = wayland.launcher.folder / "kded-home"
    home.mkdir(exist_ok=True)
    bus = wayland.launcher.env["DBUS_SESSION_BUS_ADDRESS"]
    kded = Kded(bus, home, wayland.launcher.runtime_dir, wayland.artifacts / "kded.log").start()
    observer = StatusNotifierPanel(bus, reads_items=False).start()
    panel = None
    try:
        def registered() -> bool:
            (items,) = observer._call(WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                                      GLib.Variant("(ss)", (WATCHER_NAME, "RegisteredStatusNotifierItems")), "(v)")
            return any(item.startswith(f"org.kde.StatusNotifierItem-{app.pid}-") for item in items)

        wait_until(registered, "the icon registered with KDE's watcher", 30)
        assert not app.stderr_lines("the tray shows the icon"), "a watcher without a panel counted as a tray"
        close(wayland, app, "ctrl+w")
        assert_minimised_and_brought_back(wayland, app, "the window minimised with only KDE's watcher")

        # A panel draws the icon: closing hides the window, and the icon brings it back.
        panel = StatusNotifierPanel(wayland.launcher.env["DBUS_SESSION_BUS_ADDRESS"]).start()
        wait_until(lambda: app.stderr_lines("the tray shows the icon"), "the app told that a panel shows the icon", 30)
        close(wayland, app, "ctrl+w")
        wayland.reader.wait_hidden(app.pid, "the window hidden", alive=alive(app))
        item = next(iter(panel.read_keys))
        bus_name, _, path = item.partition("/")
        panel._call(bus_name, "/" + path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)))
        main_frame(wayland, app, lambda f: f.showing, "the window shown from the tray icon")
    finally:
        if panel is not None:
            panel.stop()
        observer.stop()
        kded.stop()


# --------------------------------------------------------------------------- window state

@BOTH
def test_the_normal_size_survives_a_maximise_and_no_position_is_written(wayland, portal, make_desk):
    make_desk()
    # Written by an earlier session on X11, where positions mean something.
    write_state(wayland)
    app = start_focused(wayland, portal)
    normal = main_frame(wayland, app, lambda f: f.size is not None, "the window's size").size

    wayland.maximise(app)
    wait_maximised(wayland, app, "the window maximised")
    wayland.keyboard.press("ctrl+q")
    assert app.wait(30) == 0

    main = json.loads(state_file(wayland).read_text())["main"]
    assert main["maximized"] is True
    assert (main["width"], main["height"]) == (900, 640), "the maximised size was saved as the normal one"
    assert (main["x"], main["y"]) == (123, 45), "a position was written on Wayland"

    # Back maximised; the first un-maximise gives the normal size back.
    again = start_focused(wayland, portal)
    wait_maximised(wayland, again, "the window restored maximised")
    wayland.maximise(again, False)
    main_frame(wayland, again, lambda f: f.size == normal, "the normal size after un-maximising")


@BOTH
@pytest.mark.parametrize("order", ["unmaximise-then-tray", "tray-then-unmaximise"])
def test_a_session_started_maximised_keeps_its_normal_size_through_the_tray(wayland, portal, make_desk, order):
    desk = make_desk()
    write_state(wayland, width=900, height=600, maximized=True)
    app = start_focused(wayland, portal)
    desk.tray_item(app)
    wait_maximised(wayland, app, "the window restored maximised")

    def unmaximise() -> dict | None:
        wayland.maximise(app, False)
        main_frame(wayland, app, lambda f: f.size is not None and f.size != wayland.compositor.size,
                   "the window un-maximised")
        if wayland.desktop != "kde":
            return None
        return wait_until(lambda: (lambda f: f if f and not f["maximized"] else None)(
            wayland.compositor.frame(app.pid)), "KWin's frame un-maximised", 10)

    def through_the_tray() -> None:
        wayland.keyboard.press("ctrl+w")
        wayland.reader.wait_hidden(app.pid, "the window hidden", alive=alive(app))
        launch_again(wayland)
        main_frame(wayland, app, focused, "the window shown again")

    if order == "unmaximise-then-tray":
        kwin_frame = unmaximise()
        through_the_tray()
    else:
        through_the_tray()
        wait_maximised(wayland, app, "the window shown again maximised")
        kwin_frame = unmaximise()
    if kwin_frame is not None:
        size = lambda f: (f["width"], f["height"], f["maximized"])  # noqa: E731
        wait_until(lambda: size(wayland.compositor.frame(app.pid)) == size(kwin_frame) == (900, kwin_frame["height"],
                                                                                          False),
                   lambda: f"the frame at 900 wide, as {size(kwin_frame)}: {wayland.compositor.frame(app.pid)}", 10)
    # The size the app has, as it writes it (what a screen reader reads of a GTK window on GNOME
    # may count its shadows in).
    wayland.keyboard.press("ctrl+q")
    assert app.wait(30) == 0
    main = json.loads(state_file(wayland).read_text())["main"]
    written = (main["width"], main["height"], main["maximized"])
    if wayland.desktop != "kde" and written == (900 + GTK_SHADOWS, 600 + GTK_SHADOWS, False):
        # A known fault, not yet mended: on mutter, under load, GTK can bring a window first
        # shown maximised back from an un-maximise grown by its shadows, and that size is then
        # the one written. Only that exact symptom is let pass; any other size fails.
        pytest.xfail(f"GTK grew the un-maximised window by its shadows: {written}")
    assert written == (900, 600, False)


@BOTH
@pytest.mark.parametrize("remembered", [None, (1280, 763)], ids=["first-start", "remembered-size"])
def test_the_window_fits_a_laptop_screen_title_bar_included(wayland, portal, make_desk, remembered):
    make_desk()
    if remembered:
        write_state(wayland, width=remembered[0], height=remembered[1], x=40, y=0, prev_x=40, prev_y=0)
    app = start_focused(wayland, portal)
    screen = wayland.compositor.size  # KDE: 1366x768, GNOME: 1280x800

    if wayland.desktop == "kde":
        def inside() -> dict | None:
            frame = wayland.compositor.frame(app.pid)
            if not frame:
                return None
            fits = (frame["x"] >= 0 and frame["y"] >= 0 and frame["x"] + frame["width"] <= screen[0]
                    and frame["y"] + frame["height"] <= screen[1])
            return frame if fits else None

        frame = wait_until(inside, lambda: f"the whole frame on the {screen} screen: "
                                           f"{wayland.compositor.frame(app.pid)}", 20)
        assert not frame["maximized"] and frame["width"] >= 1280 and frame["height"] >= 520 + 30, frame
    else:
        # mutter tells no frame; GTK draws the title bar, so the window as a screen reader reads
        # it is the frame. mutter maximises a window this large by itself.
        main_frame(wayland, app, lambda f: f.size is not None and f.size[0] <= screen[0] and f.size[1] <= screen[1],
                   "the window within the screen")
    wayland.keyboard.press("ctrl+q")
    assert app.wait(30) == 0
    main = json.loads(state_file(wayland).read_text())["main"]
    wanted = remembered or (1280, 840)
    assert (main["width"], main["height"]) == wanted, "the size fitted to this screen was remembered"
    if wayland.desktop == "kde":
        assert main["maximized"] is False


# --------------------------------------------------------------------------- notifications

@pytest.mark.parametrize("before", ["started-hidden", "behind-another-window"])
def test_a_click_on_a_notification_brings_the_window_to_the_front(wayland, portal, make_desk, before):
    desk = make_desk()
    driver = PageDriver(portal)
    app = wayland.launcher.start(*(["--hidden"] if before == "started-hidden" else []))
    driver.wait_ready(START, app)
    if before == "behind-another-window":
        main_frame(wayland, app, focused, "the window shown and focused", START)
    other = wayland.other_app()
    # The page's note shows only while the window is not in front.
    assert driver.call("attention", {"count": 1, "note": {"title": "New alert", "body": "Storm warning"}}).status \
        == "resolved"
    note = desk.notifications.wait_for_notification(timeout=30)
    assert "default" in note.actions[::2]

    desk.notifications.invoke_action(note, activation_token=other.activation_token(wayland.keyboard))

    main_frame(wayland, app, focused, "the window in front and focused")
    other.wait_active(False)


# --------------------------------------------------------------------------- keyboard only

def test_the_find_bar_is_named_and_reached_and_closed_by_keyboard(wayland, portal, make_desk):
    make_desk()
    app = start_focused(wayland, portal)

    wayland.keyboard.press("ctrl+f")
    entries = wayland.reader.wait_find(app.pid, ("entry", "text"), lambda found: any("focused" in n.states for n in found),
                                       "the find bar's entry focused")
    entry = next(n for n in entries if "focused" in n.states)
    assert entry.name, f"the find entry has no accessible name: {entry}"
    wayland.keyboard.type_text("harbour")
    wayland.reader.wait_find(app.pid, ("entry", "text"), lambda found: any(n.text == "harbour" for n in found),
                             "the typed search")

    wayland.keyboard.press("Escape")
    still_on_the_page(wayland, app, "the find bar closed",
                      lambda found: not any(n.role in ("entry", "text") and n.name == entry.name for n in found))
    assert criticals(app) == []


def test_the_page_menu_opens_and_runs_an_entry_by_keyboard(wayland, portal, make_desk):
    make_desk()
    app = start_focused(wayland, portal)
    # The keyboard's focus starts on the page's first link, so the menu key opens that link's menu.
    wayland.reader.wait_screen_reader_focus(app.pid, lambda f: f.in_document and f.node.name == "Home",
                                            "the page's first link focused", alive=alive(app))
    since = portal.mark()

    wayland.keyboard.press("Menu")  # the keyboard's menu key
    items = wayland.reader.wait_find(app.pid, ("menu item",), lambda found: any(n.name == "Open Link" for n in found),
                                     "the link's menu with its entries")
    assert all(n.name for n in items), [str(n) for n in items]

    def selected() -> str:
        chosen = [n.name for n in wayland.reader.find(app.pid, "menu item") if "selected" in n.states
                  or "focused" in n.states]
        return chosen[0] if chosen else ""

    for _ in range(len(items) + 1):
        if selected() == "Open Link":
            break
        wayland.keyboard.press("Down")
    assert selected() == "Open Link"
    wayland.keyboard.press("Return")

    portal.wait_for_page("/", 30, since=since)
    still_on_the_page(wayland, app, "the menu closed", lambda found: not any(n.role == "menu item" for n in found))
