"""The app on GNOME's compositor: mutter run headless as a Wayland display, with a keyboard on
its seat, windows read through AT-SPI the way a screen reader reads them, and other
applications that ask the compositor for activation tokens as a dock, a browser or a
notification server does. What the user meets there: focus that the compositor must grant, no
tray host, positions that mean nothing, and a keyboard as the only way around."""
from __future__ import annotations

import json

import pytest

from support.app import IDENTIFIER, PRODUCT, hand_over
from support.compositor import WaylandSession
from support.page_calls import PageDriver
from support.polling import wait_until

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
    return app.stderr_lines("-CRITICAL **")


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


# --------------------------------------------------------------------------- notifications

@pytest.mark.parametrize("before", ["started-hidden"])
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
