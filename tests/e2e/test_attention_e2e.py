"""The page bridge and the `attention` command end to end: calls made by pages in the real
app's WebKit window, answered through the bridge, and seen on the private session bus as the
desktop sees them (LauncherEntry badge, StatusNotifierItem tooltip, notification server).

Portal pages are driven by support/page_calls.PageDriver; the local connecting page, which
the portal does not serve, is driven through WebKit's remote inspector."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from portal import Response, live_page
from support.app import PRODUCT, hand_over
from support.desk import start_app
from support.page_calls import Outcome, PageDriver, PageInspector
from support.screen import on_portal_page

RESOLVED_NULL = Outcome("resolved", None, "null")
MISSING_COUNT = ("invalid args `count` for command `attention`: "
                 "command attention missing required key count")
COUNT_ERROR_PREFIX = "invalid args `count` for command `attention`: "
INSPECTOR = ("127.0.0.1", 9222)  # inside the run's private network namespace


def acl(command: str) -> str:
    return f"Command {command} not allowed by ACL"


def rejected(text: str) -> Outcome:
    return Outcome("rejected", text, "string")


# The one line the app writes for a call with a wrong invoke key.
KEY_REFUSAL = "corvane-portal: refused a page call: the invoke key did not match"


def refusal_lines(app) -> list[str]:
    """The app's own refusal lines; the web engine may write lines of its own at any time."""
    return [line for line in app.stderr_lines() if line.startswith("corvane-portal: refused")]


def control_call(driver, desk, count: int, title: str) -> None:
    """An allowed call with a note, and its effects seen on the desktop. Observers see signals
    in the order the app sent them, so anything earlier calls sent has arrived by then."""
    assert driver.call("attention", {"count": count, "note": {"title": title}}) == RESOLVED_NULL
    # A note without a body is shown under the product's name, its title as the text.
    desk.notifications.wait_for_notification(lambda n: (n.summary, n.body) == (PRODUCT, title), 10)
    desk.badges.wait_for_update(lambda u: u.count == count, 10)


def desktop_record(desk) -> tuple[list, list]:
    """Every badge count and every notification text the desktop has seen, in order."""
    return ([u.count for u in desk.badges.updates], [n.body for n in desk.notifications.notifications])


# --------------------------------------------------------------------------- the whole road

def test_attention_from_a_portal_page_sets_badge_tooltip_and_note_and_count_zero_clears_them(
        launcher, portal, desk):
    driver = PageDriver(portal)
    app, item = start_app(launcher, desk, "--hidden")
    page = driver.wait_ready(30, app)
    assert page == {"href": portal.url("/"), "flag": True}
    assert desk.tooltip(item) == PRODUCT

    outcome = driver.call("attention", {"count": 3, "note": {"title": "Storm warning",
                                                             "body": "Secure loose items tonight."}})
    assert outcome == RESOLVED_NULL

    badge = desk.badges.wait_for_update(lambda u: u.count == 3, 10)
    assert badge.app_uri == "application://corvane-portal.desktop"
    desk.panel.wait_for(lambda: desk.tooltip(item) == "Corvane Portal \u2014 3 unread alerts", 10,
                        "the plural tooltip")
    note = desk.notifications.wait_for_notification(timeout=10)
    assert (note.app_name, note.summary, note.body) == (PRODUCT, "Storm warning", "Secure loose items tonight.")

    # Beyond the cap both show 999.
    assert driver.call("attention", {"count": 5000}) == RESOLVED_NULL
    desk.badges.wait_for_update(lambda u: u.count == 999, 10)
    desk.panel.wait_for(lambda: desk.tooltip(item) == "Corvane Portal \u2014 999 unread alerts", 10,
                        "the capped tooltip")

    assert driver.call("attention", {"count": 0}) == RESOLVED_NULL
    desk.badges.wait_for(lambda: desk.badges.updates[-1].properties["count-visible"] is False, 10,
                         "the badge to be removed")
    assert desk.badges.updates[-1].count is None
    desk.panel.wait_for(lambda: desk.tooltip(item) == PRODUCT, 10, "the tooltip to reset")
    assert [u.count for u in desk.badges.updates] == [3, 999, None]
    assert len(desk.notifications.notifications) == 1

    # The window brought up by the tray shows the portal page and the outcomes it logged.
    desk.panel.activate(item)
    app.wait_mapped()
    shot = app.wait_screen("portal-page-after-attention", on_portal_page, what="the portal page")
    assert shot.width > 400 and shot.height > 300


# --------------------------------------------------------------------------- locales

TURKISH = "tr_TR.UTF-8"


@pytest.fixture(scope="session")
def turkish_locale(build_dir) -> Path:
    """A LOCPATH folder holding tr_TR.UTF-8, compiled once into the build folder: the machine
    need not have the locale, and nothing outside the build changes."""
    folder = build_dir / "locales"
    locale = folder / TURKISH
    if not (locale / "LC_CTYPE").is_file():
        folder.mkdir(exist_ok=True)
        scratch = Path(tempfile.mkdtemp(prefix=".making-", dir=folder))
        made = subprocess.run(["localedef", "-i", "tr_TR", "-f", "UTF-8", str(scratch / TURKISH)],
                              capture_output=True, text=True, timeout=120)
        if made.returncode == 0:
            try:
                os.rename(scratch / TURKISH, locale)  # made aside: a run beside this never reads half of it
            except OSError:
                pass  # that other run was quicker
        shutil.rmtree(scratch, ignore_errors=True)
        if not (locale / "LC_CTYPE").is_file():
            pytest.fail(f"{TURKISH} could not be made (scripts/install-deps installs locales): {made.stderr}")
    return folder


def test_attention_is_granted_in_the_turkish_locale(launcher, portal, desk, turkish_locale):
    # GTK sets the C library's locale from the environment; there the Turkish tolower('I') is
    # 'I', and header names lower-cased through it no longer match.
    driver = PageDriver(portal)
    app, item = start_app(launcher, desk, "--hidden", env={"LC_ALL": TURKISH, "LOCPATH": str(turkish_locale)})
    driver.wait_ready(30, app)
    maps = Path(f"/proc/{app.pid}/maps").read_text()
    assert str(turkish_locale / TURKISH / "LC_CTYPE") in maps, "the app does not run in the Turkish locale"

    control_call(driver, desk, 3, "F\u0131rt\u0131na uyar\u0131s\u0131")
    desk.panel.wait_for(lambda: desk.tooltip(item) == "Corvane Portal \u2014 3 unread alerts", 10,
                        "the plural tooltip")


# --------------------------------------------------------------------------- refusals

REFUSALS = [  # (case, snippet, rejection text)
    ("empty argument object", 'return await corvane.core.invoke("attention", {});', MISSING_COUNT),
    ("no argument object", 'return await corvane.core.invoke("attention");', MISSING_COUNT),
    ("note without count", 'return await corvane.core.invoke("attention", {note: {title: "x"}});', MISSING_COUNT),
    ("unknown command", 'return await corvane.core.invoke("unread_count", {count: 3});', acl("unread_count")),
    ("unknown command, different case", 'return await corvane.core.invoke("Attention", {count: 3});',
     acl("Attention")),
    ("event subscription", 'return await corvane.event.listen("updated", () => {});', acl("plugin:event|listen")),
    ("one-shot event subscription", 'return await corvane.event.once("updated", () => {});',
     acl("plugin:event|listen")),
    ("event emission", 'return await corvane.event.emit("updated", {version: "9.9.9"});',
     acl("plugin:event|emit")),
    ("command of a service that does not exist", 'return await corvane.core.invoke("plugin:nosuch|run");',
     acl("plugin:nosuch|run")),
    ("service command from the page's bridge object",
     'return await corvane.notification.sendNotification({title: "x"});', acl("plugin:notification|notify")),
    ("updater from the page", 'return await corvane.updater.check();', acl("plugin:updater|check")),
]

BAD_COUNTS = [-1, 2.5, "3", 4294967296, None, True]


def test_refused_calls_reject_with_the_bridge_texts_and_change_nothing(launcher, portal, desk):
    driver = PageDriver(portal)
    app, item = start_app(launcher, desk, "--hidden")
    driver.wait_ready(30, app)

    got = {case: driver.run(code) for case, code, _ in REFUSALS}
    assert got == {case: rejected(text) for case, _, text in REFUSALS}

    for count in BAD_COUNTS:
        outcome = driver.call("attention", {"count": count})
        assert outcome.status == "rejected" and outcome.kind == "string", (count, outcome)
        assert outcome.value.startswith(COUNT_ERROR_PREFIX) and len(outcome.value) > len(COUNT_ERROR_PREFIX), \
            (count, outcome)

    # The same page's allowed call still reaches the desktop, and once it has, the desktop has
    # seen that call and nothing of the refused ones before it.
    assert desk.tooltip(item) == PRODUCT
    control_call(driver, desk, 1, "Control note")
    assert desktop_record(desk) == ([1], ["Control note"])
    desk.panel.wait_for(lambda: desk.tooltip(item) == "Corvane Portal \u2014 1 unread alert", 10,
                        "the singular tooltip")


def test_the_local_connecting_page_is_refused_by_the_acl(launcher, portal, desk):
    # With the portal down the window stays on the connecting page, where the inspector runs
    # the call as that page's own script would.
    portal.stop()
    driver = PageDriver(portal)
    host, port = INSPECTOR
    app, item = start_app(launcher, desk, "--hidden", env={"WEBKIT_INSPECTOR_HTTP_SERVER": f"{host}:{port}"})
    inspector = PageInspector(host, port)
    try:
        inspector.wait_for_page("corvane-app://localhost/")
        assert inspector.evaluate("window.__CORVANE__ === true && typeof corvane.core.invoke") == "function"
        for args in ({"count": 3}, {"count": 3, "note": {"title": "From the connecting page"}}, {}):
            outcome = inspector.run(f"return await corvane.core.invoke('attention', {json.dumps(args)});")
            assert outcome == rejected(acl("attention")), args
        assert inspector.run("return await corvane.event.listen('updated', () => {});") == \
            rejected(acl("plugin:event|listen"))

        # The same call from the portal page, in the same app, is allowed.
        portal.start()
        inspector.evaluate("document.getElementById('retry').click(), true")
        driver.wait_ready(30, app)
    finally:
        inspector.close()
    control_call(driver, desk, 3, "From the portal")
    assert desktop_record(desk) == ([3], ["From the portal"])


# --------------------------------------------------------------------------- the invoke key

FORGED_KEYS = ("Wr0ng.Key-0f+Twenty!", "0123456789abcdefghij")  # 20 characters, like a real key

# A hand-made request to the call scheme, the way the bridge's own script sends one.
FORGED_REQUEST = """
const request = fetch("corvane-ipc://localhost/attention", {
  method: "POST", body: JSON.stringify({count: 7}),
  headers: {"Content-Type": "application/json", "Corvane-Invoke-Key": %s,
            "Corvane-Callback": "11", "Corvane-Error": "12"}});
return await e2e.within(request, 3000);
"""

# The same by the page-message route, with callbacks registered the bridge's way.
FORGED_MESSAGE = """
const internals = window.__CORVANE_INTERNALS__;
const answers = [];
const callback = internals.transformCallback((v) => answers.push(["ok", v]), true);
const error = internals.transformCallback((v) => answers.push(["error", v]), true);
window.__CORVANE_IPC__.postMessage(JSON.stringify({cmd: "attention", callback, error,
  payload: {count: 7}, options: {headers: {}}, invokeKey: %s}));
await e2e.sleep(3000);
return answers;
"""


def test_a_call_with_a_wrong_invoke_key_gets_no_answer_and_one_line_on_stderr(launcher, portal, desk):
    driver = PageDriver(portal)
    app, item = start_app(launcher, desk, "--hidden")
    driver.wait_ready(30, app)
    before = refusal_lines(app)

    # The hand-made route works: a wrong method is answered.
    wrong_method = driver.run('const r = await fetch("corvane-ipc://localhost/attention");'
                              "return [r.status, await r.text()];")
    assert wrong_method == Outcome("resolved", [405, "only POST and OPTIONS are allowed"], "array")

    by_request = driver.run(FORGED_REQUEST % json.dumps(FORGED_KEYS[0]))
    # No answer of the call: the request stays open or fails as a network error; never a response.
    assert by_request.status == "resolved"
    assert by_request.value == {"settled": False} or (
        by_request.value["status"] == "rejected" and by_request.value["value"]["error"] == "TypeError"), by_request
    assert driver.run(FORGED_MESSAGE % json.dumps(FORGED_KEYS[1])) == Outcome("resolved", [], "array")

    # One line per refused call, holding no key.
    new = refusal_lines(app)[len(before):]
    assert new == [KEY_REFUSAL, KEY_REFUSAL], new
    assert not any(key in line for key in FORGED_KEYS for line in app.stderr_lines())

    control_call(driver, desk, 2, "After the forged calls")
    assert desktop_record(desk) == ([2], ["After the forged calls"])
    assert refusal_lines(app)[len(before):] == new


# --------------------------------------------------------------------------- transports and page scripts

CSP_CALLS = """
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.blockedURI));
const allowed = await corvane.core.invoke("attention", {count: 2});
const refused = await corvane.core.invoke("attention", {}).catch((e) => e);
const unknown = await corvane.core.invoke("unread_count").catch((e) => e);
let direct;
try { await fetch("corvane-ipc://localhost/attention", {method: "POST"}); direct = "answered"; }
catch (e) { direct = e.name; }
return {allowed, refused, unknown, direct, violations};
"""


def test_a_page_whose_csp_blocks_the_call_scheme_is_answered_by_page_messages(launcher, portal, desk):
    driver = PageDriver(portal, headers={"Content-Security-Policy": "connect-src 'self'"}, title="Strict page")
    app, item = start_app(launcher, desk, "--hidden")
    driver.wait_ready(30, app)

    outcome = driver.run(CSP_CALLS)
    assert outcome.status == "resolved", outcome
    found = outcome.value
    assert (found["allowed"], found["refused"], found["unknown"]) == (None, MISSING_COUNT, acl("unread_count"))
    # The request route really was blocked in this page.
    assert found["direct"] == "TypeError"
    assert any(uri.startswith("corvane-ipc") for uri in found["violations"]), found["violations"]

    desk.badges.wait_for_update(lambda u: u.count == 2, 10)
    desk.panel.wait_for(lambda: desk.tooltip(item) == "Corvane Portal \u2014 2 unread alerts", 10,
                        "the plural tooltip")


STANDARD_NOTIFICATION = """
const before = Notification.permission;
const made = new Notification("Hello from the page", {body: "This must not be shown"});
const asked = await Notification.requestPermission();
await e2e.sleep(500);
return {before, title: made.title, asked, after: Notification.permission};
"""


def test_a_standard_notification_from_the_page_shows_nothing(launcher, portal, desk):
    driver = PageDriver(portal)
    app, item = start_app(launcher, desk, "--hidden")
    driver.wait_ready(30, app)

    assert driver.run(STANDARD_NOTIFICATION) == Outcome(
        "resolved", {"before": "default", "title": "Hello from the page", "asked": "default", "after": "default"},
        "object")
    # A note through attention is shown, and it is the only notification.
    assert driver.call("attention", {"count": 1, "note": {"title": "Only this one"}}) == RESOLVED_NULL
    note = desk.notifications.wait_for_notification(timeout=10)
    assert (note.summary, note.body) == (PRODUCT, "Only this one")
    time.sleep(1)
    assert [n.body for n in desk.notifications.notifications] == ["Only this one"]


def test_a_note_is_held_back_while_the_window_is_in_front_and_shown_once_it_is_not(launcher, portal, desk):
    driver = PageDriver(portal)
    app, item = start_app(launcher, desk)
    driver.wait_ready(30, app)
    app.wait_mapped()
    desk.panel.wait_for(app.is_active, 10, "the window to be active")

    assert driver.call("attention", {"count": 1, "note": {"title": "While you look"}}) == RESOLVED_NULL
    desk.badges.wait_for_update(lambda u: u.count == 1, 10)
    time.sleep(1)
    assert desk.notifications.notifications == []

    # Minimised the window is still visible to GTK but no longer focused. The held-back note
    # did not start the 10-second throttle, so this one shows at once.
    app.minimize()
    desk.panel.wait_for(lambda: not app.is_active(), 10, "the window to lose the focus")
    assert driver.call("attention", {"count": 2, "note": {"title": "While you were away"}}) == RESOLVED_NULL
    note = desk.notifications.wait_for_notification(timeout=10)
    assert (note.summary, note.body) == (PRODUCT, "While you were away")
    assert len(desk.notifications.notifications) == 1


def test_a_hidden_windows_page_keeps_calling_from_its_own_timers_also_after_a_show_and_a_close(
        launcher, portal, desk):
    # A page left open in the tray: its own timer calls attention every second, the count
    # rising by one each time. A hidden view's timers may be slowed, never stopped.
    portal.add_route("/", Response(200, live_page(every_ms=1000)))
    app, item = start_app(launcher, desk, "--hidden")
    desk.badges.wait_for_update(lambda u: (u.count or 0) >= 3, 40)
    assert not app.is_mapped()

    hand_over(launcher)
    app.wait_mapped()
    app.key("ctrl+w")
    app.wait_unmapped(10)
    reached = max(u.count or 0 for u in desk.badges.updates)
    desk.badges.wait_for_update(lambda u: (u.count or 0) >= reached + 3, 40)
    assert not app.is_mapped()
    # The calls came from the page's timer alone, each one answered.
    assert {r.arg("status") for r in portal.requests_for("/live/report") if r.arg("event") == "period"} == {"resolved"}


# --------------------------------------------------------------------------- hostile pages

# Bodies the call scheme must refuse unread: 64 MiB, and one member name of 32 MiB holding
# 1,000 values (the shape that once kept the app busy for minutes), both sent by the page's
# own bridge with the right key; and the worst shape that fits under the cap, which is read.
# Sent round after round for SENDING_SECONDS at least, so that the tray is asked many times
# while the app has bodies to deal with, work it may leave for after its answers included.
SENDING_SECONDS = 3
HUGE_BODIES = """
const big = "x".repeat(64 * 1024 * 1024);
const name = "k".repeat(32 * 1024 * 1024);
const rounds = [];
const until = Date.now() + %d;
do {
  const huge = await e2e.within(corvane.core.invoke("attention", {count: 5, note: {title: big}}), 60000);
  const crafted = await e2e.within(corvane.core.invoke("attention", {[name]: new Array(1000).fill(7), count: 5}), 60000);
  const fits = await e2e.within(corvane.core.invoke("attention", {["n".repeat(30000)]: new Array(15000).fill(7)}), 60000);
  rounds.push({huge, crafted, fits});
} while (Date.now() < until);
return rounds;
""" % (SENDING_SECONDS * 1000)
TOO_LARGE = "the request body is larger than 65536 bytes"


def test_huge_and_crafted_bodies_are_refused_while_the_app_keeps_answering(launcher, portal, desk):
    driver = PageDriver(portal)
    app, item = start_app(launcher, desk, "--hidden")
    driver.wait_ready(30, app)
    def menu_answer_time() -> float:
        started = time.monotonic()
        assert desk.panel.menu(item), "the tray menu is empty"
        return time.monotonic() - started

    # How quickly the tray answers on this machine, loaded as it is now, before the page sends.
    idle = max(menu_answer_time() for _ in range(10))

    result: dict = {}
    sender = threading.Thread(target=lambda: result.update(outcome=driver.run(HUGE_BODIES, timeout=240)))
    sender.start()
    # The tray's menu layout is asked for over D-Bus again and again until the page has its
    # answers, so some request is waiting whenever the app is busy with the bodies.
    slowest, asked = 0.0, 0
    while sender.is_alive():
        slowest = max(slowest, menu_answer_time())
        asked += 1
        time.sleep(0.05)
    sender.join()

    outcome = result["outcome"]
    assert outcome.status == "resolved", outcome
    refused = {"settled": True, "status": "rejected", "value": TOO_LARGE}
    answers = {"huge": refused, "crafted": refused,
               "fits": {"settled": True, "status": "rejected", "value": MISSING_COUNT}}
    assert outcome.value and all(answer == answers for answer in outcome.value), outcome.value
    # One answer every 50 ms when idle: far more than this over the seconds of sending.
    assert asked >= 10, f"the tray was asked only {asked} times while the page sent"
    allowed = max(1.0, 5 * idle)
    assert slowest < allowed, (f"the tray menu took {slowest:.2f} s to answer while the page sent "
                               f"({idle:.2f} s at most before; allowed {allowed:.2f} s)")

    # Nothing reached the desktop: an allowed call with a note is the last word.
    assert driver.call("attention", {"count": 1, "note": {"title": "After the big bodies"}}) == RESOLVED_NULL
    desk.notifications.wait_for_notification(lambda n: n.body == "After the big bodies", timeout=10)
    assert [u.count for u in desk.badges.updates] == [1]
    assert [n.body for n in desk.notifications.notifications] == ["After the big bodies"]
    assert app.alive


# The connecting page made to use the page-message route (connect-src 'none'), calling
# `attention` without pause while the window moves to a portal page that is slow to come:
# calls still on their way from it must never count as the portal's. The window is moved by
# the page itself, or by the app (the tray's Alerts entry) while the page keeps calling.
FORCE_MESSAGE_ROUTE = """
const meta = document.createElement("meta");
meta.httpEquiv = "Content-Security-Policy";
meta.content = "connect-src 'none'";
document.head.appendChild(meta);
let direct;
try { await fetch("corvane-ipc://localhost/attention", {method: "POST"}); direct = "answered"; }
catch (e) { direct = e.name; }
const first = await corvane.core.invoke("attention", {count: 7, note: {title: "Spoofed"}}).catch((e) => e);
return {direct, first};
"""
KEEP_CALLING = """
window.setInterval(() => {
  for (let i = 0; i < 5; i++)
    corvane.core.invoke("attention", {count: 7, note: {title: "Spoofed"}}).catch(() => {});
}, 1);
%s
return true;
"""


@pytest.mark.parametrize("mover, path", [("page", "/"), ("tray", "/notifications")])
def test_calls_from_a_page_being_replaced_are_not_credited_to_the_portal(launcher, portal, desk, mover, path):
    portal.stop()
    driver = PageDriver(portal, path=path, delay=1.5)
    host, port = INSPECTOR
    app, item = start_app(launcher, desk, "--hidden", env={"WEBKIT_INSPECTOR_HTTP_SERVER": f"{host}:{port}"})
    inspector = PageInspector(host, port)
    try:
        inspector.wait_for_page("corvane-app://localhost/")
        forced = inspector.run(FORCE_MESSAGE_ROUTE)
        assert forced == Outcome("resolved", {"direct": "TypeError", "first": acl("attention")}, "object"), forced
        portal.start()
        move = f"location.replace({json.dumps(portal.url(path))});" if mover == "page" else ""
        assert inspector.run(KEEP_CALLING % move) == Outcome("resolved", True, "boolean")
        if mover == "tray":
            desk.panel.click_menu_label(item, "Alerts")
        driver.wait_ready(30, app)
    finally:
        inspector.close()
    time.sleep(2)  # anything still on its way arrives

    assert desk.badges.updates == [] and desk.notifications.notifications == []
    assert desk.tooltip(item) == PRODUCT
    # The portal page itself is credited as before: its note is the only one. (The tray's
    # entry brought the window to the front, where notes are held back.)
    if mover == "tray":
        app.minimize()
        desk.panel.wait_for(lambda: not app.is_active(), 10, "the window to lose the focus")
    assert driver.call("attention", {"count": 2, "note": {"title": "From the portal"}}) == RESOLVED_NULL
    desk.notifications.wait_for_notification(lambda n: n.body == "From the portal", timeout=10)
    desk.panel.wait_for(lambda: desk.tooltip(item) == "Corvane Portal \u2014 2 unread alerts", 10,
                        "the portal's tooltip")
    assert [u.count for u in desk.badges.updates] == [2]
    assert [n.body for n in desk.notifications.notifications] == ["From the portal"]
