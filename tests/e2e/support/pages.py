"""Test pages that report a sign of life and every click on them, and the checks built on that."""
from __future__ import annotations

from portal import Response, TestPortal, _page

# The page reports, four times a second, a number drawn when it loaded, so a test can tell
# "the same document is still there" from "reloaded" or "replaced"; and it reports each click
# on a marked element, so a test knows its click landed where it aimed.
PAGE_SCRIPT = """
<script>
const pageId = String(Math.floor(Math.random() * 1e12));
setInterval(() => fetch("/e2e/alive?id=" + pageId, { cache: "no-store" }).catch(() => {}), 250);
document.addEventListener("click", (event) => {
  const marked = event.target.closest("[data-e2e]");
  if (marked) fetch("/e2e/clicked?name=" + encodeURIComponent(marked.dataset.e2e),
                    { cache: "no-store", keepalive: true }).catch(() => {});
}, true);
</script>
"""


def start_on(launcher, portal, body: str, *args: str, title: str = "Desktop tests"):
    """The app started with the portal's root page replaced by body (which holds PAGE_SCRIPT);
    returns (app, the page's load beacon)."""
    portal.add_route("/", Response(200, _page(title, body)))
    portal.add_route("/e2e/alive", Response(204, b"", ""))
    portal.add_route("/e2e/clicked", Response(204, b"", ""))
    app = launcher.start(*args)
    beacon = portal.wait_for_page("/", 40)
    return app, beacon


def click(app, portal, beacon, name: str, shift: int = 0) -> None:
    """A real click on the middle of the element marked name, moved right by shift pixels (the
    pointer must move between two quick clicks on one element); waits until the page saw it."""
    x, y, width, height = TestPortal.element_rect(beacon, name)
    point = (x + width // 2 + shift, y + height // 2)
    size = app.geometry()
    assert 0 <= point[0] < size.width and 0 <= point[1] < size.height, f"{name} at {point} is off the window"
    since = portal.mark()
    app.click(*point)
    portal.wait_for("/e2e/clicked", 10, since=since, where=lambda r: r.arg("name") == name)


def alive_ids(portal, since: int = 0) -> list[str]:
    return [r.arg("id") for r in portal.requests_for("/e2e/alive", since)]


def current_page_id(portal, timeout: float = 10) -> str:
    return portal.wait_for("/e2e/alive", timeout, since=portal.mark()).arg("id")


def assert_page_kept(portal, since: int, page_id: str | None = None) -> None:
    """One document has been showing since the mark (the one that reported page_id, if given):
    it keeps reporting and no page has loaded since."""
    later = portal.mark()
    portal.wait_for("/e2e/alive", 10, since=later)
    ids = set(alive_ids(portal, since))
    kept = len(ids) == 1 if page_id is None else ids == {page_id}
    assert kept, f"the page was replaced or reloaded (page ids seen: {ids})"
    loads = [r.arg("page") for r in portal.page_loads(since=since)]
    assert loads == [], f"pages loaded in the window: {loads}"
