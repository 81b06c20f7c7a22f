"""The app as a screen reader user meets it, on X11 (openbox) and on GNOME's compositor. The
reader follows AT-SPI's events the way Orca does: the window activated last, then each object
that says it gained the focus. The page must be where that focus lands (at start, when
the window comes back, when the find bar or the page's menu closes); every stop of the Tab cycle
must have a name; the find bar's count must be announced as it changes."""
from __future__ import annotations

import re
import subprocess
from dataclasses import dataclass, field
from typing import Callable

import pytest

from support.accessibility import Focus, ScreenReader
from support.app import AppProcess, Launcher, hand_over
from support.compositor import WaylandSession, set_activation_environment

START = 90  # a first start on a loaded machine, the web process included
HOME_PAGE = "Home · Corvane Community"  # the portal's first page, by its title
COUNT = re.compile(r"^\d+ of \d+$")
FIND_BAR_CONTROLS = {"Find in page", "Previous match", "Next match", "Close find bar"}
MAX_TAB_STOPS = 40


@dataclass
class Desktop:
    """One desktop of the walk: its launcher, its AT-SPI reader and its keyboard."""
    name: str
    launcher: Launcher
    reader: ScreenReader
    _press: Callable[[AppProcess, str], None]
    _type: Callable[[AppProcess, str], None]
    stops: list = field(default_factory=list)

    def press(self, app: AppProcess, *combos: str) -> None:
        for combo in combos:
            self._press(app, combo)

    def type_text(self, app: AppProcess, text: str) -> None:
        self._type(app, text)


def xdotool(app: AppProcess, *args: str) -> None:
    subprocess.run(["xdotool", *args], env=app.env, check=True, capture_output=True, timeout=20)


@pytest.fixture(params=["x11", "wayland"])
def desktop_session(request, session_bus_address, artifacts) -> Desktop:
    if request.param == "wayland":
        wayland: WaylandSession = request.getfixturevalue("wayland")
        yield Desktop("wayland", wayland.launcher, wayland.reader,
                      lambda app, combo: wayland.keyboard.press(combo),
                      lambda app, text: wayland.keyboard.type_text(text))
        return
    launcher: Launcher = request.getfixturevalue("launcher")
    # The other X11 files run without assistive technology; this one with it.
    launcher.env.pop("NO_AT_BRIDGE", None)
    # The accessibility bus that the session bus starts keeps its socket in this test's folder.
    set_activation_environment(session_bus_address, {"XDG_RUNTIME_DIR": str(launcher.runtime_dir),
                                                     "HOME": str(launcher.home)})
    reader = ScreenReader(dict(launcher.env), artifacts / "atspi-reader.log").start()
    try:
        yield Desktop("x11", launcher, reader,
                      lambda app, combo: app.key(combo),
                      lambda app, text: xdotool(app, "type", "--delay", "50", text))
    finally:
        launcher.close()
        reader.stop()


def alive(app: AppProcess):
    def check() -> None:
        if not app.alive:
            raise AssertionError(f"{app} ended with {app.poll()}: {app.output()[1][-3000:]}")
    return check


def in_page(focus: Focus) -> bool:
    return focus.in_document


def wait_focus(session: Desktop, app: AppProcess, check: Callable[[Focus], bool], what: str,
               timeout: float = 30) -> Focus:
    return session.reader.wait_screen_reader_focus(app.pid, check, what, timeout, alive(app))


def start(session: Desktop, portal) -> AppProcess:
    """The app started, its window focused, and the reader's focus in the portal's first page
    (the connecting page comes before it)."""
    app = session.launcher.start()
    portal.wait_for_page("/", START)
    session.reader.wait_frame(app.pid, lambda f: f.showing and f.active, "the window shown and focused", START,
                              alive(app))
    wait_focus(session, app, lambda f: f.document == HOME_PAGE, "the portal page focused at start", START)
    return app


def test_the_page_has_the_focus_at_start_when_shown_again_and_after_the_find_bar_and_the_menu(
        desktop_session, portal, make_desk):
    session = desktop_session
    desk = make_desk()
    app = start(session, portal)
    desk.tray_item(app)  # closing hides the window

    focus = wait_focus(session, app, in_page, "the page focused at start")
    assert focus.path[0].name == "Corvane Portal", focus
    first = focus.node

    # Another link of the page has the focus; the find bar and the menu give it back to that link.
    session.press(app, "Tab")
    link = wait_focus(session, app, lambda f: f.in_document and f.node.role == "link" and f.node.name != first.name,
                      "the next link focused by Tab")
    session.press(app, "ctrl+f")
    wait_focus(session, app, lambda f: f.node.name == "Find in page", "the find bar's field focused")
    session.press(app, "Escape")
    back = wait_focus(session, app, in_page, "the page focused after Esc in the find bar")
    assert (back.node.role, back.node.name) == (link.node.role, link.node.name), back

    session.press(app, "Menu")
    wait_focus(session, app, lambda f: not f.in_document, "the page's menu open")
    session.press(app, "Escape")
    back = wait_focus(session, app, in_page, "the page focused after the menu closed")
    assert (back.node.role, back.node.name) == (link.node.role, link.node.name), back

    # Closed to the tray and launched again: the window is activated, then the page focused.
    session.press(app, "ctrl+w")
    session.reader.wait_hidden(app.pid, "the window hidden", alive=alive(app))
    since = session.reader.mark()
    hand_over(session.launcher)
    activated = session.reader.wait_events(
        app.pid, since, lambda events: any(e.type.startswith("window:activate") and e.source.name == "Corvane Portal"
                                           for e in events), "the window activated by the second launch")
    shown = next(e.seq for e in activated if e.type.startswith("window:activate"))
    wait_focus(session, app, lambda f: f.in_document and f.seq >= shown, "the page focused after the second launch")

    assert app.alive


def test_every_tab_stop_is_named_and_the_match_count_reaches_the_screen_reader(desktop_session, portal,
                                                                                make_desk):
    session = desktop_session
    make_desk()
    app = start(session, portal)

    session.press(app, "ctrl+f")
    field_focus = wait_focus(session, app, lambda f: f.node.name == "Find in page", "the find bar's field focused")
    since = session.reader.mark()
    session.type_text(app, "the")

    # Announced as a notification that shows, which Orca speaks wherever its focus is (the search
    # moves it into the page, to the match).
    def counts(events) -> list[str]:
        return [e.source.name for e in events if e.type.startswith("object:state-changed:showing") and e.detail
                and e.source.role == "notification" and COUNT.match(e.source.name)]
    spoken = counts(session.reader.wait_events(app.pid, since, lambda events: bool(counts(events)),
                                               "the count after typing"))
    total = spoken[-1].split(" of ")[1]
    assert int(total) >= 2 and spoken[-1] == f"1 of {total}", spoken
    since = session.reader.mark()
    session.press(app, "Return")
    session.reader.wait_events(app.pid, since, lambda events: f"2 of {total}" in counts(events),
                               "the count after Enter")
    since = session.reader.mark()
    session.press(app, "shift+Return")
    session.reader.wait_events(app.pid, since, lambda events: f"1 of {total}" in counts(events),
                               "the count after Shift+Enter")

    # Round the Tab cycle from the field, through the bar's buttons and the page, back to it.
    stops: list[Focus] = []
    current = field_focus
    for _ in range(MAX_TAB_STOPS):
        before = current
        session.press(app, "Tab")
        current = wait_focus(session, app, lambda f: (f.node, f.path) != (before.node, before.path),
                             f"a new stop after {before.node}")
        stops.append(current)
        if current.node.name == "Find in page":
            break
    else:
        pytest.fail(f"Tab never came back to the find bar: {[str(s.node) for s in stops]}")
    unnamed = [str(s) for s in stops if not s.node.name]
    assert unnamed == [], unnamed
    names = [s.node.name for s in stops]
    assert names[:3] == ["Previous match", "Next match", "Close find bar"], names
    page = [s for s in stops if s.in_document]
    assert page and page[0].node.name == "Home", names
    assert all(s.in_document or s.node.name in FIND_BAR_CONTROLS for s in stops), names

    # Shift+Tab from the field goes back into the page, to its last link.
    session.press(app, "shift+Tab")
    last = wait_focus(session, app, in_page, "the page's last link after Shift+Tab")
    assert last.node.role == "link" and last.node.name and last.node.name != "Home", last
    assert app.own_criticals() == []
