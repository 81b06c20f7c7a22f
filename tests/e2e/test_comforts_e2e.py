"""Desktop comforts of the main window end to end, in the real app under Xvfb: page zoom and its
memory, find in page, spell checking, a click on a notification, the page's context menu, and
a connection lost in the middle of a session."""
from __future__ import annotations

import json
import subprocess
import time
from pathlib import Path

import pytest

from portal import ATTENTION_BODY, Response, TestPortal, _page
from support.app import IDENTIFIER
from support.dbus_observers import NotificationServer
from support.opener_probe import OpenerProbe
from support.page_calls import PageDriver
from support.polling import wait_until
from support.screen import on_connecting_page, on_portal_page

OUTSIDE = "https://127.0.0.1:9443/press?from=menu"


def value(driver: PageDriver, code: str):
    outcome = driver.run(code)
    assert outcome.status == "resolved", outcome
    return outcome.value


def wait_value(driver: PageDriver, code: str, check, timeout: float = 10, what: str = "the value"):
    """The value of code in the page once check holds for it."""
    last = []

    def holds() -> bool:
        last[:] = [value(driver, code)]
        return bool(check(last[0]))

    wait_until(holds, lambda: f"{what} (last: {last[0]!r})", timeout, 0.2)
    return last[0]


def xdo(app, *args: str) -> None:
    subprocess.run(["xdotool", *args], env=app.env, check=True, capture_output=True, timeout=20)


def right_click(app, x: int, y: int) -> None:
    wid = app.window()
    xdo(app, "windowactivate", "--sync", wid)
    app.move_pointer(wid, x, y)
    xdo(app, "click", "3")
    app.wait_popup(10)


def element_centre(driver: PageDriver, selector: str) -> tuple[int, int]:
    rect = value(driver, f"const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();"
                         "return [r.left + r.width / 2, r.top + r.height / 2, devicePixelRatio];")
    return int(rect[0]), int(rect[1])


def zoom_file(launcher) -> Path:
    return launcher.data_home / IDENTIFIER / "page-zoom"


def start_driven(launcher, portal, *args: str):
    driver = PageDriver(portal)
    app = launcher.start(*args)
    driver.wait_ready(40, app)
    return app, driver


# --------------------------------------------------------------------------- zoom

def test_zoom_keys_and_ctrl_scroll_step_by_ten_and_the_level_survives_a_restart(launcher, portal):
    app, driver = start_driven(launcher, portal)
    app.wait_mapped(20)
    width = value(driver, "return innerWidth")

    app.key("ctrl+plus")
    app.key("ctrl+equal")
    zoomed = wait_value(driver, "return innerWidth", lambda w: abs(w - width / 1.2) <= 2, what="120 % zoom")
    app.wait_screen("zoom-120", on_portal_page, 10, "the portal page")
    assert zoom_file(launcher).read_text() == "120\n"

    # Ctrl+scroll: one notch down is 110 %, and the page is not scrolled by it.
    wid = app.window()
    app.move_pointer(wid, 400, 400)
    xdo(app, "keydown", "ctrl")
    xdo(app, "click", "5")
    xdo(app, "keyup", "ctrl")
    wait_value(driver, "return innerWidth", lambda w: abs(w - width / 1.1) <= 2, what="110 % zoom")
    xdo(app, "keydown", "ctrl")
    xdo(app, "click", "4")
    xdo(app, "keyup", "ctrl")
    wait_value(driver, "return innerWidth", lambda w: w == zoomed, what="back to 120 %")

    # Never below 30 %.
    for _ in range(12):
        app.key("ctrl+minus")
    wait_value(driver, "return innerWidth", lambda w: abs(w - width / 0.3) <= 4, what="30 % zoom")
    assert zoom_file(launcher).read_text() == "30\n"
    app.key("ctrl+0")
    wait_value(driver, "return innerWidth", lambda w: w == width, what="100 % zoom")
    app.key("ctrl+plus")
    app.key("ctrl+plus")
    wait_value(driver, "return innerWidth", lambda w: w == zoomed, what="120 % zoom again")
    assert app.terminate() == 0

    # The next run starts at 120 %; the window-state file knows nothing of it.
    assert zoom_file(launcher).read_text() == "120\n"
    assert "zoom" not in (launcher.data_home / IDENTIFIER / ".window-state.json").read_text()
    app, driver = start_driven(launcher, portal)
    app.wait_mapped(20)
    assert value(driver, "return innerWidth") == zoomed
    assert app.terminate() == 0

    # A damaged file means 100 %.
    zoom_file(launcher).write_bytes(b"12\x000\n")
    app, driver = start_driven(launcher, portal)
    app.wait_mapped(20)
    assert value(driver, "return innerWidth") == width


# --------------------------------------------------------------------------- find in page

FIND_SETUP = """
document.querySelector("main").insertAdjacentHTML("beforeend",
  '<p id="m1">The harbour opens at six.</p><p>Nothing here.</p>' +
  '<p id="m2">Boats leave the Harbour at noon.</p><p id="m3">The old harbour wall is closed.</p>');
window.__keys = [];
addEventListener("keydown", (e) => window.__keys.push(e.key), true);
addEventListener("keyup", (e) => window.__keys.push("up:" + e.key), true);
return true;
"""
# Which paragraph holds the selected match (the driver's log echoes results, so never the word).
SELECTED = ("const s = getSelection(); if (!s.rangeCount || s.isCollapsed) return null;"
            "return [s.toString().length, s.anchorNode.parentElement.id];")


def test_find_in_page_steps_through_matches_and_esc_closes_it(launcher, portal):
    app, driver = start_driven(launcher, portal)
    app.wait_mapped(20)
    value(driver, FIND_SETUP)
    height = value(driver, "return innerHeight")

    app.key("ctrl+f")
    wait_value(driver, "return innerHeight", lambda h: h < height, what="the find bar taking room above the page")
    value(driver, "window.__keys = []; return true;")  # the Ctrl of Ctrl+F went down in the page
    xdo(app, "type", "--delay", "60", "harbour")
    # The shorter texts typed on the way select parts of the word first.
    wait_value(driver, SELECTED, lambda s: s == [7, "m1"], what="the first match of the whole word")
    app.key("Return")
    wait_value(driver, SELECTED, lambda s: s and s[1] == "m2", what="the second match")
    app.key("Return")
    wait_value(driver, SELECTED, lambda s: s == [7, "m3"], what="the third match")
    time.sleep(0.5)
    app.screenshot("find-3-of-3", window_only=True)  # the bar says "3 of 3"
    app.key("shift+Return")
    wait_value(driver, SELECTED, lambda s: s and s[1] == "m2", what="back to the second match")

    # No match: the second match is no longer selected, nor is anything else (the bar says
    # "No matches": see the screenshot). Every shorter text matches, so only a search for the
    # whole text typed can clear the selection.
    app.key("ctrl+a")
    xdo(app, "type", "--delay", "60", "harbours")
    wait_value(driver, SELECTED, lambda s: s is None, what="nothing selected after a search without matches")
    app.screenshot("find-no-matches", window_only=True)

    app.key("Escape")
    wait_value(driver, "return innerHeight", lambda h: h == height, what="the find bar closing")
    # Not one of those keys reached the page; only the release of Esc, the bar being gone by then.
    assert value(driver, "return window.__keys") in ([], ["up:Escape"])
    app.wait_screen("find-closed", on_portal_page, 10, "the portal page")
    # GTK warns when a key event reaches a widget not realized yet, as the opening keys' releases
    # once did.
    assert app.own_criticals() == []


# --------------------------------------------------------------------------- spell checking

SPELL_SETUP = """
document.querySelector("main").insertAdjacentHTML("afterbegin",
  '<textarea id="t" rows="3" cols="40" style="font-size: 28px; background: #fff; color: #000"></textarea>');
return true;
"""


def red_pixels(shot, box: tuple[int, int, int, int]) -> int:
    """Strongly red pixels (the misspelling mark) inside box = (left, top, right, bottom)."""
    left, top, right, bottom = box
    n = 0
    for y in range(max(top, 0), min(bottom, shot.height)):
        row = y * shot.width * 3
        for x in range(max(left, 0), min(right, shot.width)):
            r, g, b = shot.rgb[row + x * 3:row + x * 3 + 3]
            if r > 180 and g < 90 and b < 90:
                n += 1
    return n


# Where each word of the text area's text is drawn, in window coordinates: a hidden copy of the
# text area with every word in a span of its own. [[word, left, top, right, bottom], ...]
WORD_BOXES = """
const t = document.getElementById('t'); const r = t.getBoundingClientRect();
const m = document.createElement('div'); const s = getComputedStyle(t);
for (const p of ['font', 'padding', 'border', 'width', 'whiteSpace', 'wordWrap', 'letterSpacing'])
  m.style[p] = s[p];
m.style.position = 'absolute'; m.style.visibility = 'hidden'; m.style.whiteSpace = 'pre-wrap';
const spans = [];
for (const part of t.value.split(/( +)/)) {
  if (!part.trim()) { m.appendChild(document.createTextNode(part)); continue; }
  const span = document.createElement('span'); span.textContent = part; m.appendChild(span); spans.push(span);
}
document.body.appendChild(m);
const mr = m.getBoundingClientRect();
const boxes = spans.map((span) => {
  const b = span.getBoundingClientRect();
  return [span.textContent, ...[r.left + b.left - mr.left, r.top + b.top - mr.top,
                                r.left + b.right - mr.left, r.top + b.bottom - mr.top].map(Math.round)];
});
m.remove();
return boxes;
"""


def test_misspelt_words_are_marked_and_the_menu_offers_suggestions(launcher, portal):
    app, driver = start_driven(launcher, portal)
    app.wait_mapped(20)
    value(driver, SPELL_SETUP)
    rect = value(driver, "const r = document.getElementById('t').getBoundingClientRect();"
                         "return [r.left, r.top, r.right, r.bottom].map(Math.round);")
    app.click((rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2)

    xdo(app, "type", "--delay", "40", "The weather is fine but we did not recieve it ")
    text = wait_value(driver, "return document.getElementById('t').value",
                      lambda v: v == "The weather is fine but we did not recieve it ", what="the typed text")
    boxes = {word: (left, top, right, bottom + 4) for word, left, top, right, bottom in value(driver, WORD_BOXES)}
    assert len(boxes) == 10, boxes

    # The misspelling is marked first: from then on the words typed before it have been checked.
    shots = []

    def marked() -> bool:
        shots[:] = [app.screenshot("spelling-marked", window_only=True)]
        return red_pixels(shots[0], boxes["recieve"]) > 10

    wait_until(marked, f"the misspelt word marked (see {app.artifacts / 'spelling-marked.png'})", 20, 0.5)
    wrongly = {word: n for word, box in boxes.items() if word != "recieve" and (n := red_pixels(shots[0], box))}
    assert not wrongly, f"correct words are marked (red pixels per word: {wrongly}); see {shots[0].path}"

    # The menu over the word starts with the engine's suggestions; the first one replaces it.
    left, top, right, bottom = boxes["recieve"]
    right_click(app, (left + right) // 2, (top + bottom - 4) // 2)
    launcher.screenshot("spelling-menu")
    xdo(app, "key", "Down", "Return")
    fixed = wait_value(driver, "return document.getElementById('t').value", lambda v: "recieve" not in v,
                       what="the word replaced by a suggestion")
    assert fixed == text.replace("recieve", "receive"), fixed


# --------------------------------------------------------------------------- notifications

def test_a_click_on_a_notification_shows_the_hidden_window(launcher, portal, session_bus_address):
    with NotificationServer(session_bus_address) as server:
        portal.add_route("/", Response(200, _page("Alerts", ATTENTION_BODY)))
        app = launcher.start("--hidden")
        note = server.wait_for_notification(timeout=40)
        assert note.actions[:1] == ["default"]
        time.sleep(1.0)
        assert not app.is_mapped()

        server.invoke_action(note)
        app.wait_mapped(10)
        app.wait_active(5)
        app.wait_screen("shown-by-notification", on_portal_page, 10, "the portal page")


# --------------------------------------------------------------------------- context menu

def link_setup(href: str) -> str:
    return f"""
document.querySelector("main").insertAdjacentHTML("afterbegin",
  '<p><a id="link" href="{href}" style="font-size: 24px">Press releases</a></p>');
return true;
"""


def test_context_menu_reload_goes_through_the_connecting_page(launcher, portal):
    app, driver = start_driven(launcher, portal)
    app.wait_mapped(20)
    assert len(portal.requests_for("/healthz")) == 1
    since = portal.mark()

    right_click(app, 600, 500)
    launcher.screenshot("context-menu-page")
    xdo(app, "key", "r")  # "_Reload"
    portal.wait_for("/healthz", 15, since=since)
    portal.wait_for("/", 15, since=since)
    later = [r.path for r in portal.requests_for(since=since) if r.path in ("/healthz", "/")]
    assert later[:2] == ["/healthz", "/"], later

    # The reload keys take the same road.
    driver.wait_ready(20, app)
    for key in ("F5", "ctrl+r"):
        since = portal.mark()
        app.key(key)
        portal.wait_for("/healthz", 15, since=since)
        portal.wait_for("/", 15, since=since)


@pytest.mark.parametrize("href", [OUTSIDE, "/notifications"])
def test_open_link_in_new_window_follows_the_new_window_rules(launcher, portal, href):
    opener = OpenerProbe.install(launcher, ("https", "http", "mailto"))
    app, driver = start_driven(launcher, portal)
    main = app.wait_mapped(20)
    value(driver, link_setup(href))
    value(driver, "window.__page = 'kept'; return true;")
    x, y = element_centre(driver, "#link")
    since = portal.mark()

    right_click(app, x, y)
    launcher.screenshot("context-menu-link")
    xdo(app, "key", "w")  # "Open Link in New _Window"
    if href == OUTSIDE:
        # Another site goes to the default browser, once, and the page stays.
        assert opener.wait_for_count(1) == [OUTSIDE]
        time.sleep(2.0)
        assert opener.opened() == [OUTSIDE], "the address was handed over more than once"
        assert value(driver, "return window.__page") == "kept"
    else:
        # A portal page moves the main window.
        portal.wait_for_page(href, 20, since=since)
        app.wait_screen("moved-by-menu", on_portal_page, 10, "the portal page")
        time.sleep(2.0)
        assert opener.opened() == []
        assert [r.arg("page") for r in portal.page_loads(since=since)] == [href]
    assert app.managed_windows() == [int(main)], "a second window opened"


# --------------------------------------------------------------------------- lost connection

def test_a_lost_connection_goes_to_the_connecting_page_and_comes_back(launcher, portal):
    portal.add_route("/", Response(200, _page("Home", "<h2>Welcome back</h2>")))
    app = launcher.start()
    beacon = portal.wait_for_page("/", 40)
    app.wait_mapped(20)
    app.wait_screen("before-loss", on_portal_page, 10, "the portal page")

    portal.stop()
    x, y, width, height = TestPortal.element_rect(beacon, "nav-alerts")
    app.click(x + width // 2, y + height // 2)
    shot = app.wait_screen("connection-lost", on_connecting_page, 15, "the connecting page")
    assert shot.share("#d7ae19") > 0  # its gold dot or "Try again" button

    since = portal.mark()
    portal.start()
    portal.wait_for("/healthz", 30, since=since)
    portal.wait_for_page("/", 20, since=since)
    app.wait_screen("connection-back", on_portal_page, 10, "the portal page again")


# A report form that tells the portal what its text box holds as the member types and each time
# the page is shown: a first load and a return through the history alike.
REPORT_FORM = _page("New report", """
<h2>Report a problem</h2>
<form method="post" action="/cases">
  <p><textarea name="text" rows="4" cols="50" data-e2e="text"></textarea></p>
  <p><button class="block" type="submit" data-e2e="send">Send report</button></p>
</form>
<script>
const box = document.querySelector("textarea");
const tell = (path, extra) => fetch(path + "?" + new URLSearchParams({ text: box.value, ...extra }),
                                    { cache: "no-store" }).catch(() => {});
box.addEventListener("input", () => tell("/e2e/typed", {}));
addEventListener("pageshow", (event) => tell("/e2e/shown", { kept: String(event.persisted) }));
</script>
""")
TYPED = "Street light out at Harbour Street 12"


def test_a_report_sent_while_the_portal_is_gone_is_back_on_its_form_when_it_returns(launcher, portal):
    portal.add_route("/cases/new", Response(200, REPORT_FORM))
    for path in ("/e2e/typed", "/e2e/shown"):
        portal.add_route(path, Response(204, b"", ""))
    app = launcher.start()
    home = portal.wait_for_page("/", 40)
    app.wait_mapped(20)
    since = portal.mark()
    x, y, width, height = TestPortal.element_rect(home, "nav-report")
    app.click(x + width // 2, y + height // 2)
    form = portal.wait_for_page("/cases/new", 20, since=since)

    x, y, width, height = TestPortal.element_rect(form, "text")
    app.click(x + width // 2, y + height // 2)
    xdo(app, "type", "--delay", "15", TYPED)
    portal.wait_for("/e2e/typed", 20, since=since, where=lambda r: r.arg("text") == TYPED)

    # Send, with the portal gone: the connecting page waits for it.
    portal.stop()
    x, y, width, height = TestPortal.element_rect(form, "send")
    app.click(x + width // 2, y + height // 2)
    app.wait_screen("report-connection-lost", on_connecting_page, 15, "the connecting page")

    since = portal.mark()
    portal.start()
    portal.wait_for("/healthz", 30, since=since)
    shown = portal.wait_for("/e2e/shown", 20, since=since)
    assert shown.arg("text") == TYPED, f"the form came back as {shown.arg('text')!r}"
    app.wait_screen("report-back", on_portal_page, 10, "the report form")
    # Back on the form, not sent home, and the report was not sent behind the member's back.
    assert [r.arg("page") for r in portal.page_loads(since=since)] in ([], ["/cases/new"])
    assert portal.requests_for("/cases", since=since) == []

