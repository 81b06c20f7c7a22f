"""The tray icon, launcher badge and notifications end to end: the real app on a private session
bus, seen through a StatusNotifier watcher and panel, a notification server and a LauncherEntry
recorder."""
from __future__ import annotations

import html
import json
import re
import struct
import urllib.parse
import zlib
from pathlib import Path

import pytest

from portal import Response
from support.app import IDENTIFIER, PRODUCT
from support.build import SOURCE_ROOT
from support.desk import start_app
from support.polling import wait_until


def expected_menu(version: str) -> list[tuple[str, str, bool, str]]:
    return [entry if entry[1] != "Version {}" else (entry[0], f"Version {version}", *entry[2:]) for entry in MENU]


MENU = [  # (type, text, enabled, toggle type); the version is filled in from the build
    ("standard", "Open Corvane Portal", True, ""),
    ("standard", "Alerts", True, ""),
    ("standard", "File a Report", True, ""),
    ("standard", "Reload", True, ""),
    ("separator", "", True, ""),
    ("standard", "Start with computer", True, "checkmark"),
    ("standard", "Check for updates", True, ""),
    ("standard", "Version {}", False, ""),
    ("separator", "", True, ""),
    ("standard", "Quit Corvane Portal", True, ""),
]


def decode_png_rgba(path: Path) -> tuple[int, int, bytes]:
    """8-bit RGBA, non-interlaced PNG -> (width, height, rows top to bottom)."""
    data = path.read_bytes()
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 6, 0), "only 8-bit RGBA, non-interlaced"
    raw, stride, out = zlib.decompress(idat), width * 4, bytearray()
    previous = bytearray(stride)
    for row in range(height):
        kind = raw[row * (stride + 1)]
        line = bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up, corner = previous[i], previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 0xFF
        out += line
        previous = line
    return width, height, bytes(out)


def wait_menu(panel, item, check, timeout: float = 10):
    return panel.wait_for(lambda: check(panel.menu(item)), timeout, "the tray menu to change")


def entry(menu, text):
    return next(e for e in menu if e.text == text)


# --------------------------------------------------------------------------- the item and its menu

def test_tray_as_a_panel_reads_it(launcher, portal, desk, artifacts, app_version):
    app, item = start_app(launcher, desk, "--hidden")
    panel = desk.panel

    props = panel.properties(item)
    assert (props["Category"], props["Id"], props["Title"], props["Status"]) == \
        ("ApplicationStatus", "corvane-portal", PRODUCT, "Active")
    assert props["ItemIsMenu"] is False
    assert props["IconName"] == ""
    assert panel.tooltip(item).title == PRODUCT

    (pixmap,) = panel.icon_pixmaps(item)
    width, height, rgba = decode_png_rgba(SOURCE_ROOT / "icons" / "32x32.png")
    assert (pixmap.width, pixmap.height) == (width, height) == (32, 32)
    as_rgba = b"".join(bytes(pixmap.rgba_at(x, y)) for y in range(32) for x in range(32))
    assert as_rgba == rgba

    menu = panel.menu(item)
    assert [(e.type, e.text, e.enabled, e.toggle_type) for e in menu] == expected_menu(app_version)
    assert entry(menu, "Start with computer").toggle_state == 1  # switched on by the first run
    assert all(not e.children for e in menu)
    launcher.screenshot("tray-built")


def test_item_registers_with_a_watcher_that_starts_later(launcher, portal, make_desk):
    desk = make_desk(watcher=False)
    app = launcher.start("--hidden")
    # The item is exported before any watcher exists; give the app time to get there.
    desk.panel.wait_for(lambda: desk.panel.name_owner(f"org.kde.StatusNotifierItem-{app.pid}-1"),
                             30, "the app's item name on the bus")
    desk.watcher.start()
    item = desk.watcher.wait_for_item(10, f"org.kde.StatusNotifierItem-{app.pid}-1")
    assert desk.panel.tooltip(item).title == PRODUCT


# --------------------------------------------------------------------------- clicks and choices

def test_primary_click_shows_the_hidden_window_other_clicks_do_not(launcher, portal, desk, artifacts,
                                                                   app_version):
    app, item = start_app(launcher, desk, "--hidden")
    panel = desk.panel
    portal.wait_for_page("/", 30)
    assert not app.is_mapped()

    # A primary click shows the window; the time that takes here and now is how long the other
    # clicks are given to do the same.
    time_to_show = app.time_to_show(lambda: panel.activate(item))
    app.screenshot("after-activate")
    app.key("ctrl+w")
    app.wait_unmapped()

    panel.secondary_activate(item)
    panel.context_menu(item)
    panel.menu_event(item, entry(panel.menu(item), f"Version {app_version}").id)
    # A round trip: the app handles menu events in order, so once the check mark of a later
    # event has flipped, the events above have been dealt with.
    mark = entry(panel.menu(item), "Start with computer").toggle_state
    panel.click_menu_label(item, "Start with computer")
    wait_menu(panel, item, lambda m: entry(m, "Start with computer").toggle_state == 1 - mark)
    # Handled is not yet on screen: a wrongly shown window takes as long to map as a right one.
    app.assert_stays_hidden(time_to_show, "only a primary click may bring the window up")
    panel.click_menu_label(item, "Start with computer")
    wait_menu(panel, item, lambda m: entry(m, "Start with computer").toggle_state == mark)

    panel.activate(item)
    app.wait_mapped(60)


def test_open_entry_shows_the_window(launcher, portal, desk):
    app, item = start_app(launcher, desk, "--hidden")
    portal.wait_for_page("/", 30)
    assert not app.is_mapped()
    desk.panel.click_menu_label(item, "Open Corvane Portal")
    app.wait_mapped(10)


@pytest.mark.parametrize("label, page", [("Alerts", "/notifications"), ("File a Report", "/cases/new"),
                                         ("Reload", "/")])
def test_page_entries_move_the_window_and_show_it(launcher, portal, desk, label, page):
    app, item = start_app(launcher, desk, "--hidden")
    portal.wait_for_page("/", 30)
    since = portal.mark()
    desk.panel.click_menu_label(item, label)
    if label == "Reload":  # back through the connecting page, which checks the portal again
        portal.wait_for("/healthz", 20, since)
    portal.wait_for_page(page, 20, since)
    app.wait_mapped(10)


def test_start_with_computer_toggles_the_mark_and_the_login_item(launcher, portal, desk):
    app, item = start_app(launcher, desk, "--hidden")
    panel = desk.panel
    autostart = launcher.config_home / "autostart" / "corvane-portal.desktop"
    assert entry(panel.menu(item), "Start with computer").toggle_state == 1
    assert autostart.is_file()

    panel.click_menu_label(item, "Start with computer")
    wait_menu(panel, item, lambda m: entry(m, "Start with computer").toggle_state == 0)
    assert not autostart.exists()

    panel.click_menu_label(item, "Start with computer")
    wait_menu(panel, item, lambda m: entry(m, "Start with computer").toggle_state == 1)
    assert autostart.is_file()


def frame_extents(app, wid: str) -> tuple[int, int, int, int]:
    """(left, right, top, bottom) of the window manager's frame around the window."""
    out = app._x("xprop", "-id", wid, "_NET_FRAME_EXTENTS").stdout
    numbers = [int(n) for n in re.findall(r"-?\d+", out.partition("=")[2])]
    return tuple(numbers) if len(numbers) == 4 else (0, 0, 0, 0)


def test_quit_ends_the_app_with_status_0_and_writes_the_window_state(launcher, portal, desk):
    app, item = start_app(launcher, desk)
    wid = app.wait_mapped(30)
    state = launcher.data_home / IDENTIFIER / ".window-state.json"
    state.unlink(missing_ok=True)

    # Somewhere other than the first-start size and place.
    app._x("xdotool", "windowsize", "--sync", wid, "900", "640", check=True)
    app._x("xdotool", "windowmove", "--sync", wid, "150", "120", check=True)
    before = app.geometry(wid)
    assert (before.width, before.height) == (900, 640)
    left, _, top, _ = frame_extents(app, wid)

    desk.panel.click_menu_label(item, "Quit Corvane Portal")
    assert app.wait(15) == 0
    desk.watcher.wait_for(lambda: item in desk.watcher.unregistered, 10,
                               "the tray item to leave the watcher")
    # The inner size, and the frame's corner.
    main = json.loads(state.read_text())["main"]
    assert (main["width"], main["height"]) == (900, 640)
    assert (main["x"], main["y"]) == (before.x - left, before.y - top)
    assert (main["maximized"], main["fullscreen"], main["decorated"]) == (False, False, True)

    # The next start puts the window back there.
    again = launcher.start()
    after = again.geometry(again.wait_mapped(30))
    assert after == before, f"restored as {after}, left as {before}"


def test_a_start_maximised_comes_back_from_the_tray_at_the_size_it_was_unmaximised_to(launcher, portal, desk):
    state = launcher.data_home / IDENTIFIER / ".window-state.json"
    state.parent.mkdir(parents=True, exist_ok=True)
    state.write_text(json.dumps({"main": {"width": 900, "height": 600, "x": 200, "y": 150, "prev_x": 200,
                                          "prev_y": 150, "maximized": True, "visible": True, "decorated": True,
                                          "fullscreen": False}}))
    app, item = start_app(launcher, desk)
    wid = app.wait_mapped(30)
    maximised = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
    wait_until(lambda: maximised <= app.net_wm_state(wid), "the window restored maximised", 10)
    app._x("wmctrl", "-i", "-r", wid, "-b", "remove,maximized_vert,maximized_horz", check=True)
    wait_until(lambda: (app.geometry(wid).width, app.geometry(wid).height) == (900, 600), "un-maximised to 900x600", 10)
    before = app.geometry(wid)

    app.key("ctrl+w")
    app.wait_unmapped(10)
    desk.panel.activate(item)
    app.wait_mapped(10)
    wait_until(lambda: app.geometry(wid) == before and not maximised & app.net_wm_state(wid),
               lambda: f"the window back as {before}: {app.geometry(wid)} {app.net_wm_state(wid)}", 10)
    desk.panel.click_menu_label(item, "Quit Corvane Portal")
    assert app.wait(15) == 0
    main = json.loads(state.read_text())["main"]
    assert (main["width"], main["height"], main["maximized"]) == (900, 600, False)


# --------------------------------------------------------------------------- badge, tooltip, notification

def route_root_to_attention(portal, args: dict) -> None:
    """The portal's root page sends the window to the page that calls `attention` with args."""
    query = urllib.parse.urlencode({"args": json.dumps(args)})
    portal.add_route("/", Response(303, b"", headers={"Location": f"/attention?{query}"}))


def test_attention_sets_badge_tooltip_and_posts_the_note(launcher, portal, desk):
    route_root_to_attention(portal, {"count": 3, "note": {"title": "New alert",
                                                          "body": "Storm warning for the northern districts"}})
    app, item = start_app(launcher, desk, "--hidden")
    result = portal.wait_for("/attention/result", 30)
    assert result.arg("status") == "resolved", result.arg("value")

    update = desk.badges.wait_for_update(lambda u: u.count == 3, 10)
    assert update.app_uri == "application://corvane-portal.desktop"
    assert update.properties["count"] == 3 and update.properties["count-visible"] is True

    panel = desk.panel
    panel.wait_for(lambda: panel.signals_named("NewToolTip"), 10, "NewToolTip")
    assert panel.tooltip(item).title == "Corvane Portal \u2014 3 unread alerts"

    note = desk.notifications.wait_for_notification(timeout=10)
    assert (note.app_name, note.summary, note.body) == \
        (PRODUCT, "New alert", "Storm warning for the northern districts")
    assert note.hints["desktop-entry"] == "corvane-portal"
    assert note.hints["suppress-sound"] is True
    assert (note.app_icon, note.actions) == ("", ["default", "Open"])  # a click on the body only
    assert note.sender == desk.watcher.name_owner(item.bus_name)


def test_count_zero_hides_the_badge(launcher, portal, desk):
    route_root_to_attention(portal, {"count": 0})
    app, item = start_app(launcher, desk, "--hidden")
    assert portal.wait_for("/attention/result", 30).arg("status") == "resolved"
    update = desk.badges.wait_for_update(timeout=10)
    assert update.count is None
    assert update.properties["count-visible"] is False
    assert desk.panel.tooltip(item).title == PRODUCT


def test_note_text_reaches_a_markup_server_as_text(launcher, portal, make_desk):
    desk = make_desk(markup=True)
    route_root_to_attention(portal, {"count": 1, "note": {"title": "Fish & chips",
                                                          "body": "<b>Bold</b> & <a href='x'>link</a>"}})
    start_app(launcher, desk, "--hidden")
    note = desk.notifications.wait_for_notification(timeout=30)
    assert note.summary == "Fish & chips"  # summaries are never markup
    # Escaped, so the server shows the characters instead of bold text and a link.
    assert "<" not in note.body and "& " not in note.body
    assert html.unescape(note.body) == "<b>Bold</b> & <a href='x'>link</a>"
