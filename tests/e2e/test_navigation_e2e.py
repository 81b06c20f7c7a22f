"""Navigation, new windows and the sign-in hand-off end to end: real clicks in the real window,
addresses reaching the desktop's default handler (an observable one installed in the app's
private XDG folders), and sign-in deep links given to a running or starting app."""
from __future__ import annotations

import socket
import subprocess
import threading
import time

import pytest

from support.app import hand_over
from support.opener_probe import OpenerProbe
from support.pages import PAGE_SCRIPT, assert_page_kept, click, current_page_id, start_on
from support.screen import on_portal_page

# Another site: not the portal's host. A listener there tells whether the window requested
# anything from it. WebKit connects (and says TLS hello) speculatively while the navigation
# policy decides, so only a request line on the plain-http side counts as a load.
OTHER_HOST, OTHER_PORT = "127.0.0.1", 9443
OTHER_HTTP_PORT = 9080
OTHER = f"https://{OTHER_HOST}:{OTHER_PORT}"
OTHER_HTTP = f"http://{OTHER_HOST}:{OTHER_HTTP_PORT}"
# A name that resolves to the loopback address, where any local program may serve pages: the
# app serves its own pages through its private scheme only, so this is another site too.
LOCAL_WEB_HOST = "corvane-app.localhost"

TOKEN = "e2e-Token_0123456789.abcdefXYZ"  # 30 allowed characters
SETTLE = 2.0  # seconds in which nothing more may happen after an answer was seen

GRID = '<div style="display: grid; grid-template-columns: repeat(2, 470px); gap: 0 16px">'

LINKS_BODY = f"""
<h2>Links for the desktop tests</h2>
{GRID}
<a class="block" data-e2e="external" href="{OTHER}/guidelines?lang=en&amp;q=a%20b#rules">Guidelines (another site)</a>
<a class="block" data-e2e="external-http" href="{OTHER_HTTP}/news?id=7">News (another site, plain http)</a>
<a class="block" data-e2e="mailto" href="mailto:help@example.org?subject=Portal%20question">Write to the help desk</a>
<a class="block" data-e2e="signin" href="/auth/desktop/begin?x=1">Sign in with your browser</a>
<a class="block" data-e2e="external-blank" target="_blank" href="{OTHER}/press">Press (another site, new window)</a>
<button class="block" data-e2e="open-external" onclick="window.open('{OTHER}/popup?from=script')">Another site (window.open)</button>
<a class="block" data-e2e="portal-http" href="http://localhost:8443/notifications">The portal over plain http</a>
<a class="block" data-e2e="local-web-host" href="http://{LOCAL_WEB_HOST}:{OTHER_HTTP_PORT}/panel">A page of another local program</a>
<a class="block" data-e2e="portal-blank" target="_blank" href="/notifications">Alerts (new window)</a>
<button class="block" data-e2e="open-portal" onclick="window.open('/cases/new', 'report')">Report form (window.open)</button>
<a class="block" data-e2e="deep-link" href="corvane://signin?t={TOKEN}">A sign-in deep link</a>
<a class="block" data-e2e="file-link" href="file:///etc/hostname">A local file</a>
<a class="block" data-e2e="data-link" href="data:text/html,%3Ch1%3Edata%3C%2Fh1%3E">A data address</a>
</div>
{PAGE_SCRIPT}
"""

HOME_BODY = f"""
<h2>Welcome back</h2>
<p>Nothing to see here but the page's own sign of life.</p>
{PAGE_SCRIPT}
"""

FRAME_BODY = f"""
<h2>A map from another site</h2>
<iframe data-e2e="frame" src="{OTHER}/embed/map?z=3" title="Map from another site"></iframe>
<iframe data-e2e="frame-http" src="{OTHER_HTTP}/embed/weather" title="Weather from another site"></iframe>
{PAGE_SCRIPT}
"""


# --------------------------------------------------------------------------- helpers

class OtherSite:
    """Listens where the other site would be, over https and plain http, and records what each
    connection sent first (never answering): a TLS hello, an HTTP request line, or nothing."""

    def __init__(self):
        self.seen: list[tuple[int, bytes]] = []
        self._servers = [socket.create_server((OTHER_HOST, port)) for port in (OTHER_PORT, OTHER_HTTP_PORT)]
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve, args=(s,), daemon=True) for s in self._servers]
        for thread in self._threads:
            thread.start()

    def _serve(self, server: socket.socket):
        server.settimeout(0.2)
        port = server.getsockname()[1]
        while not self._stop.is_set():
            try:
                conn, _ = server.accept()
            except socket.timeout:
                continue
            conn.settimeout(1)
            try:
                first = conn.recv(4096)
            except OSError:
                first = b""
            self.seen.append((port, first))
            conn.close()

    @property
    def http_requests(self) -> list[str]:
        """Request lines that reached the plain-http side: a page or frame really loading."""
        return [data.split(b"\r\n")[0].decode(errors="replace") for port, data in self.seen
                if port == OTHER_HTTP_PORT and data]

    @property
    def tls_hellos(self) -> int:
        return sum(1 for port, data in self.seen if port == OTHER_PORT and data[:1] == b"\x16")

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(5)
        for server in self._servers:
            server.close()


@pytest.fixture
def other_site():
    site = OtherSite()
    yield site
    site.close()


@pytest.fixture
def opener(launcher) -> OpenerProbe:
    return OpenerProbe.install(launcher, ("https", "http", "mailto", "corvane"))


def assert_one_window(app, main: str) -> None:
    found = app.managed_windows()
    if found != [int(main)]:
        details = []
        for wid in found:
            info = subprocess.run(["xwininfo", "-id", str(wid), "-wm"], env=app.env, capture_output=True,
                                  text=True, timeout=20).stdout
            name = subprocess.run(["xprop", "-id", str(wid), "WM_NAME", "WM_CLASS", "WM_TRANSIENT_FOR"],
                                  env=app.env, capture_output=True, text=True, timeout=20).stdout
            details.append(f"{wid:#x}{' (main)' if wid == int(main) else ''}:\n{name}{info}")
        raise AssertionError("the app has other windows than its main window:\n" + "\n".join(details))


def second_launch(launcher, *args: str) -> None:
    assert not hand_over(launcher, *args, timeout=15).windows()


# --------------------------------------------------------------------------- outside addresses

@pytest.mark.parametrize("element, expected", [
    ("external", f"{OTHER}/guidelines?lang=en&q=a%20b#rules"),
    ("external-http", f"{OTHER_HTTP}/news?id=7"),
    ("mailto", "mailto:help@example.org?subject=Portal%20question"),
    ("signin", "https://localhost:8443/auth/desktop/begin?x=1"),
    ("external-blank", f"{OTHER}/press"),
    ("open-external", f"{OTHER}/popup?from=script"),
    ("portal-http", "http://localhost:8443/notifications"),
    ("local-web-host", f"http://{LOCAL_WEB_HOST}:{OTHER_HTTP_PORT}/panel"),
])
def test_addresses_outside_the_portal_go_to_the_default_handler(launcher, portal, opener, other_site,
                                                                 element, expected):
    app, beacon = start_on(launcher, portal, LINKS_BODY)
    main = app.wait_mapped(20)
    page_id = current_page_id(portal)
    since = portal.mark()

    click(app, portal, beacon, element)
    assert opener.wait_for_count(1) == [expected]
    time.sleep(SETTLE)

    assert opener.opened() == [expected], "the address was handed over more than once"
    assert_page_kept(portal, since, page_id)
    assert portal.requests_for("/auth/desktop/begin") == [], "the portal saw the sign-in begin request"
    assert other_site.http_requests == [], "the other site's page was requested from the window"
    assert_one_window(app, main)
    shot = app.screenshot(f"after-{element}", window_only=True)
    assert on_portal_page(shot), f"the window left the portal page; see {shot.path}"


@pytest.mark.parametrize("element, path", [
    ("portal-blank", "/notifications"),
    ("open-portal", "/cases/new"),
])
def test_a_new_window_for_a_portal_page_moves_the_main_window(launcher, portal, opener, element, path):
    app, beacon = start_on(launcher, portal, LINKS_BODY)
    main = app.wait_mapped(20)
    since = portal.mark()

    click(app, portal, beacon, element)
    loaded = portal.wait_for_page(path, 20, since=since)
    # Moved by a navigation of the main window: the links page stays in its history.
    assert loaded.arg("history") == "2"
    time.sleep(SETTLE)

    assert [r.arg("page") for r in portal.page_loads(since=since)] == [path]
    assert_one_window(app, main)
    assert app.windows() == [main]
    assert opener.opened() == []
    app.wait_screen(f"moved-to-{path.strip('/').replace('/', '-')}", on_portal_page, 10, "the portal page")


@pytest.mark.parametrize("element", ["deep-link", "file-link", "data-link"])
def test_refused_addresses_change_nothing(launcher, portal, opener, element):
    app, beacon = start_on(launcher, portal, LINKS_BODY)
    main = app.wait_mapped(20)
    page_id = current_page_id(portal)
    since = portal.mark()

    click(app, portal, beacon, element)
    time.sleep(SETTLE + 1)

    assert opener.opened() == [], "a refused address was handed to the desktop"
    assert_page_kept(portal, since, page_id)
    assert portal.requests_for("/auth/desktop/finish") == [], "a deep link in the page signed in"
    assert_one_window(app, main)
    shot = app.screenshot(f"after-{element}", window_only=True)
    assert on_portal_page(shot), f"the window left the portal page; see {shot.path}"


def test_frames_from_another_site_are_cancelled_and_opened_outside(launcher, portal, opener, other_site):
    frames = sorted([f"{OTHER}/embed/map?z=3", f"{OTHER_HTTP}/embed/weather"])
    app, beacon = start_on(launcher, portal, FRAME_BODY)
    main = app.wait_mapped(20)
    page_id = current_page_id(portal)
    assert sorted(opener.wait_for_count(2)) == frames
    since = portal.mark()
    time.sleep(SETTLE)

    assert sorted(opener.opened()) == frames
    assert other_site.seen == [], "a frame's site was contacted"
    assert_page_kept(portal, since, page_id)
    assert_one_window(app, main)
    shot = app.screenshot("page-with-cancelled-frames", window_only=True)
    assert on_portal_page(shot), f"the window left the portal page; see {shot.path}"


# --------------------------------------------------------------------------- sign-in deep links

def finish_requests(portal, since: int = 0):
    return portal.requests_for("/auth/desktop/finish", since)


def bring_down(app, how: str) -> None:
    if how == "closed":
        app.key("ctrl+w")
        app.wait_unmapped(10)
    elif how == "minimised":
        app.minimize()
        app.wait_unmapped(10)
        assert "_NET_WM_STATE_HIDDEN" in app.net_wm_state()


def assert_brought_up(app) -> None:
    wid = app.wait_mapped(10)
    assert "_NET_WM_STATE_HIDDEN" not in app.net_wm_state(wid)
    app.wait_active()


@pytest.mark.parametrize("state", ["shown", "started-hidden", "closed", "minimised"])
def test_a_sign_in_link_moves_the_running_window_to_the_finish_page(launcher, portal, state):
    app = launcher.start(*(["--hidden"] if state == "started-hidden" else []))
    portal.wait_for_page("/", 40)
    if state == "started-hidden":
        assert not app.is_mapped()
    else:
        app.wait_mapped(20)
        bring_down(app, state)
    since = portal.mark()

    second_launch(launcher, f"corvane://signin?t={TOKEN}")

    finish = portal.wait_for("/auth/desktop/finish", 20, since=since)
    assert (finish.method, finish.raw_target) == ("GET", f"/auth/desktop/finish?t={TOKEN}")
    portal.wait_for_page("/auth/desktop/finish", 20, since=since)
    assert_brought_up(app)
    assert portal.signin_tokens == [TOKEN]
    app.wait_screen(f"finish-page-{state}", on_portal_page, 10, "the finish page")
    assert app.alive


LONGEST = "L" * 4096


@pytest.mark.parametrize("links, tokens", [
    ([f"corvane://signin?t=abc%2Ddef%5Fghi%2Ejklmnopqrstu"], ["abc-def_ghi.jklmnopqrstu"]),
    ([f"corvane://signin?next=%2Fadmin&t={TOKEN}&next=%2Fother"], [TOKEN]),
    ([f"corvane://signin?t={LONGEST}"], [LONGEST]),
    ([f"corvane://signin?t={TOKEN}", "corvane://signin?t=second-token-0123456789"],
     [TOKEN, "second-token-0123456789"]),
], ids=["percent-escapes", "other-pairs", "4096-characters", "two-links"])
def test_sign_in_links_reach_the_finish_page_with_the_decoded_token(launcher, portal, links, tokens):
    app = launcher.start()
    portal.wait_for_page("/", 40)
    app.wait_mapped(20)
    since = portal.mark()

    second_launch(launcher, *links)

    last_target = f"/auth/desktop/finish?t={tokens[-1]}"
    final = portal.wait_for("/auth/desktop/finish", 20, since=since, where=lambda r: r.raw_target == last_target)
    loaded = portal.wait_for_page("/auth/desktop/finish", 20, since=final.index)
    time.sleep(SETTLE)
    # Links are handled in order. An earlier finish load may be replaced by the next one
    # before it reaches the portal; the window ends on the last.
    found = [r.raw_target for r in finish_requests(portal, since)]
    assert found[-1] == last_target
    wanted = [f"/auth/desktop/finish?t={t}" for t in tokens]
    assert [t for t in wanted if t in found] == found, f"finish requests out of order or unknown: {found}"
    assert [r.arg("page") for r in portal.page_loads(since=loaded.index)] == ["/auth/desktop/finish"]
    assert_brought_up(app)


@pytest.mark.parametrize("link", [
    "corvane://signin?t=" + "a" * 19,
    "corvane://signin?t=" + "a" * 4097,
    "corvane://signin?t=abcdefghij+klmnopqrstuvwxyz",
    f"corvane://signin?t=short&t={TOKEN}",
    f"corvane://other?t={TOKEN}",
    f"corvane:signin?t={TOKEN}",
], ids=["19-characters", "4097-characters", "plus-sign", "first-t-invalid", "other-host", "no-host"])
def test_other_links_only_bring_the_window_up(launcher, portal, link):
    app, _ = start_on(launcher, portal, HOME_BODY)
    app.wait_mapped(20)
    bring_down(app, "closed")
    page_id = current_page_id(portal)
    since = portal.mark()

    second_launch(launcher, link)

    assert_brought_up(app)
    time.sleep(SETTLE)
    assert finish_requests(portal) == []
    assert_page_kept(portal, since, page_id)
    app.wait_screen("brought-up", on_portal_page, 10, "the portal page it had")


def test_a_first_launch_with_a_sign_in_link_shows_the_window_despite_hidden(launcher, portal):
    app = launcher.start("--hidden", f"corvane://signin?t={TOKEN}")

    finish = portal.wait_for("/auth/desktop/finish", 40)
    assert finish.raw_target == f"/auth/desktop/finish?t={TOKEN}"
    loaded = portal.wait_for_page("/auth/desktop/finish", 20)
    assert_brought_up(app)
    # The connecting page must not move the window on to the root page afterwards.
    time.sleep(SETTLE + 2)
    later = [r.arg("page") for r in portal.page_loads(since=loaded.index + 1)]
    assert later == [], f"the window left the finish page for {later}"
    assert portal.signin_tokens == [TOKEN]
    app.wait_screen("first-launch-finish-page", on_portal_page, 10, "the finish page")
