"""The app on GNOME's compositor: mutter run headless as a Wayland display, with a keyboard on
its seat, windows read through AT-SPI the way a screen reader reads them, and other
applications that ask the compositor for activation tokens as a dock, a browser or a
notification server does. What the user meets there: focus that the compositor must grant, no
tray host, positions that mean nothing, and a keyboard as the only way around."""
from __future__ import annotations

import json

import pytest

from support.app import IDENTIFIER, PRODUCT, hand_over
from support.compositor import MONITOR, WaylandSession
from support.page_calls import PageDriver
from support.polling import wait_until

MONITOR_SIZE = tuple(int(n) for n in MONITOR.split("x"))
START = 90  # a first start on a loaded machine, mutter and the web process included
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


def criticals(app) -> list[str]:
    return app.own_criticals()


def state_file(wayland: WaylandSession):
    return wayland.launcher.data_home / IDENTIFIER / ".window-state.json"


# --------------------------------------------------------------------------- start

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

def test_a_second_launch_shows_the_hidden_window_focused(wayland, portal, make_desk):
    make_desk()
    app = start_focused(wayland, portal)

    wayland.keyboard.press("ctrl+w")
    wayland.reader.wait_hidden(app.pid, "the window hidden", alive=alive(app))

    launch_again(wayland)
    main_frame(wayland, app, focused, "the window shown and focused by the second launch")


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


def test_a_minimised_window_is_restored_and_focused_by_a_second_launch(wayland, portal, make_desk):
    make_desk()
    app = start_focused(wayland, portal)

    wayland.keyboard.press("super+h")  # GNOME's "minimise window"
    main_frame(wayland, app, lambda f: not f.active, "the window minimised")
    other = wayland.other_app()
    token = other.activation_token(wayland.keyboard)

    launch_again(wayland, token=token)

    main_frame(wayland, app, focused, "the window restored and focused")
    other.wait_active(False)


# --------------------------------------------------------------------------- no tray host

@pytest.mark.parametrize("how", ["ctrl+w", "close-button"])
def test_without_a_tray_host_closing_minimises_and_with_one_it_hides(wayland, portal, make_desk, how):
    desk = make_desk(watcher=False)
    app = start_focused(wayland, portal)

    def close() -> None:
        if how == "ctrl+w":
            wayland.keyboard.press("ctrl+w")
        else:  # the title bar's button, as a screen reader user presses it
            wayland.reader.act(app.pid, "push button", "Close")

    close()
    # Still on screen, where the dock and the overview find it, but no longer in front.
    main_frame(wayland, app, lambda f: f.showing and not f.active, "the window minimised, not hidden")
    assert app.alive
    other = wayland.other_app()
    launch_again(wayland, token=other.activation_token(wayland.keyboard))
    main_frame(wayland, app, focused, "the window back in front")

    # Once a panel hosts the icon, closing hides the window again.
    desk.watcher.start()
    desk.tray_item(app)
    close()
    wayland.reader.wait_hidden(app.pid, "the window hidden", alive=alive(app))
    assert app.alive


# --------------------------------------------------------------------------- window state

def test_the_normal_size_survives_a_maximise_and_no_position_is_written(wayland, portal, make_desk):
    make_desk()
    state = state_file(wayland)
    state.parent.mkdir(parents=True, exist_ok=True)
    # Written by an earlier session on X11, where positions mean something.
    state.write_text(json.dumps({"main": {"width": 900, "height": 640, "x": 123, "y": 45, "prev_x": 123,
                                          "prev_y": 45, "maximized": False, "visible": True, "decorated": True,
                                          "fullscreen": False}}))
    app = start_focused(wayland, portal)
    normal = main_frame(wayland, app, lambda f: f.size is not None, "the window's size").size

    # A maximised window fills the headless monitor, which has no panel; on the way there GTK may
    # show a frame of the new size with its shadows still on, so only the exact size counts.
    wayland.keyboard.press("super+Up")  # GNOME's "maximise window"
    main_frame(wayland, app, lambda f: f.size == MONITOR_SIZE, "the window maximised")
    wayland.keyboard.press("ctrl+q")
    assert app.wait(30) == 0

    main = json.loads(state.read_text())["main"]
    assert main["maximized"] is True
    assert (main["width"], main["height"]) == (900, 640), "the maximised size was saved as the normal one"
    assert (main["x"], main["y"]) == (123, 45), "a position was written on Wayland"

    # Back maximised; the first un-maximise gives the normal size back.
    again = start_focused(wayland, portal)
    main_frame(wayland, again, lambda f: f.size == MONITOR_SIZE, "the window restored maximised")
    wayland.keyboard.press("super+Down")
    main_frame(wayland, again, lambda f: f.size == normal, "the normal size after un-maximising")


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
    wayland.reader.wait_find(app.pid, ("entry", "text"), lambda found: not any(n.name == entry.name for n in found),
                             "the find bar closed")
    assert criticals(app) == []


def test_the_page_menu_opens_and_runs_an_entry_by_keyboard(wayland, portal, make_desk):
    make_desk()
    app = start_focused(wayland, portal)
    since = portal.mark()

    wayland.keyboard.press("Menu")  # the keyboard's menu key
    items = wayland.reader.wait_find(app.pid, ("menu item",), lambda found: any(n.name == "Reload" for n in found),
                                     "the page's menu with its entries")
    assert all(n.name for n in items), [str(n) for n in items]

    def selected() -> str:
        chosen = [n.name for n in wayland.reader.find(app.pid, "menu item") if "selected" in n.states
                  or "focused" in n.states]
        return chosen[0] if chosen else ""

    for _ in range(len(items) + 1):
        if selected() == "Reload":
            break
        wayland.keyboard.press("Down")
    assert selected() == "Reload"
    wayland.keyboard.press("Return")

    # Reload goes through the connecting page, which checks the portal first.
    portal.wait_for("/healthz", 30, since=since)
    portal.wait_for_page("/", 30, since=since)
    wait_until(lambda: not wayland.reader.find(app.pid, "menu item"), "the menu closed", 10)
