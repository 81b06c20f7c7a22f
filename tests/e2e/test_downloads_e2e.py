"""Downloads end to end: files the portal offers land in the Downloads folder of the app's
temporary home under clean, non-clashing names, existing files are never touched, failures
leave nothing behind, and every download ends with one notification on the session bus."""
from __future__ import annotations

import os
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

from portal import REPORT_PDF, Response
from support.app import PRODUCT
from support.dbus_observers import NotificationServer
from support.opener_probe import OpenerProbe
from support.pages import PAGE_SCRIPT, assert_page_kept, click, start_on
from support.polling import wait_until

FAILED = "The download did not finish."
SETTLE = 2.0
PARTIAL_PREFIX = ".corvane-partial-"
OLD_TIME = 1_000_000_000  # 2001: existing files keep this modification time

FILES_BODY = f"""
<h2>Files</h2>
<a class="block" data-e2e="report" href="/files/report.pdf">Annual report (PDF)</a>
<a class="block" data-e2e="slow" href="/e2e/slow">Annual report, slowly served</a>
<a class="block" data-e2e="broken" href="/files/broken">Broken download</a>
<a class="block" data-e2e="named" href="/e2e/named">A file with an odd name</a>
<a class="block" data-e2e="elsewhere" href="https://127.0.0.1:9443/files/report.pdf">The report on another site</a>
<a class="block" data-e2e="attribute" download="notes.txt" href="/e2e/plain">Notes (a page marked as a download)</a>
<button class="block" data-e2e="blob" onclick="exportFromPage()">Export made in the page</button>
{PAGE_SCRIPT}
""" + """
<script>
function exportFromPage() {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob(["made in the page\\n"], { type: "text/csv" }));
  link.download = "export.csv";
  document.body.appendChild(link);
  link.click();
}
</script>
"""


# --------------------------------------------------------------------------- helpers

@pytest.fixture
def notifications(session_bus_address):
    server = NotificationServer(session_bus_address).start()
    yield server
    server.stop()


def start_on_files(launcher, portal):
    app, beacon = start_on(launcher, portal, FILES_BODY, title="Files")
    app.wait_mapped(20)
    return app, beacon


def bodies(server: NotificationServer) -> list[str]:
    return [n.body for n in list(server.notifications)]


def wait_bodies(server: NotificationServer, count: int, timeout: float = 20) -> list[str]:
    server.wait_for(lambda: len(server.notifications) >= count, timeout, f"{count} notifications")
    for note in list(server.notifications):
        # The only action is the click on the body, which brings the window up.
        assert (note.summary, note.actions) == (PRODUCT, ["default", "Open"]), note
    return bodies(server)


def listing(folder: Path) -> list[str]:
    """Every entry of folder, hidden ones included (partial folders start with a dot)."""
    return sorted(os.listdir(folder)) if folder.exists() else []


def snapshot(folder: Path) -> dict[str, tuple[bytes, int]]:
    return {name: ((folder / name).read_bytes(), (folder / name).stat().st_mtime_ns) for name in listing(folder)}


def make_existing(folder: Path, names) -> dict[str, tuple[bytes, int]]:
    folder.mkdir(parents=True, exist_ok=True)
    for name in names:
        path = folder / name
        path.write_bytes(f"kept: {name}\n".encode())
        os.utime(path, (OLD_TIME, OLD_TIME))
    return snapshot(folder)


# --------------------------------------------------------------------------- saved files

def test_two_downloads_of_one_file_get_distinct_names(launcher, portal, notifications):
    downloads = launcher.home / "Downloads"
    assert not downloads.exists()
    app, beacon = start_on_files(launcher, portal)
    since = portal.mark()

    click(app, portal, beacon, "report")
    assert wait_bodies(notifications, 1) == ["Saved report.pdf to Downloads."]
    app.screenshot("after-first-download")
    click(app, portal, beacon, "report", shift=40)
    assert wait_bodies(notifications, 2) == ["Saved report.pdf to Downloads.", "Saved report (1).pdf to Downloads."]
    time.sleep(SETTLE)

    assert len(notifications.notifications) == 2
    assert listing(downloads) == ["report (1).pdf", "report.pdf"]
    assert (downloads / "report.pdf").read_bytes() == REPORT_PDF
    assert (downloads / "report (1).pdf").read_bytes() == REPORT_PDF
    assert len(portal.requests_for("/files/report.pdf", since)) == 2
    assert_page_kept(portal, since)
    app.screenshot("after-second-download")


def test_two_overlapping_downloads_of_one_name_both_keep_their_data(launcher, portal, notifications):
    # Both start while report.pdf is free, so both choose it; the one finishing second finds it
    # taken and takes the next free name. Each request gets its own bytes, to tell the files apart.
    downloads = launcher.home / "Downloads"
    served: list[bytes] = []
    counting = threading.Lock()
    # Each answer sends half its bytes, then waits until both downloads are running.
    both_running = threading.Event()

    def slow_report(req):
        with counting:  # one handler thread per request
            data = b"%PDF-1.4\n" + f"copy {len(served) + 1}\n".encode() * 20_000
            served.append(data)

        def halves():
            yield data[: len(data) // 2]
            both_running.wait(60)
            yield data[len(data) // 2:]
        return Response(200, b"", "application/pdf",
                        {"Content-Disposition": 'attachment; filename="report.pdf"'}, stream=halves)

    portal.add_route("/e2e/slow", slow_report)
    app, beacon = start_on_files(launcher, portal)
    since = portal.mark()

    try:
        click(app, portal, beacon, "slow")
        click(app, portal, beacon, "slow", shift=40)
        portal.wait_for_count("/e2e/slow", 2, since=since)
        # A download writes into a partial folder of its own from the moment it has chosen its
        # name: two of them, and neither download can have finished.
        wait_until(lambda: len([n for n in listing(downloads) if n.startswith(PARTIAL_PREFIX)]) == 2,
                   lambda: f"both downloads running (Downloads holds {listing(downloads)})", 30)
    finally:
        both_running.set()
    assert sorted(wait_bodies(notifications, 2, timeout=40)) == [
        "Saved report (1).pdf to Downloads.", "Saved report.pdf to Downloads."]
    time.sleep(SETTLE)

    assert len(notifications.notifications) == 2
    assert listing(downloads) == ["report (1).pdf", "report.pdf"]
    saved = sorted((downloads / name).read_bytes() for name in listing(downloads))
    assert saved == sorted(served), "a file lost or mixed up its bytes"
    assert_page_kept(portal, since)
    app.screenshot("after-overlapping-downloads")


@pytest.mark.parametrize("existing, saved_as", [
    (["report.pdf"], "report (1).pdf"),
    (["report.pdf", "report (1).pdf"], "report (2).pdf"),
    (["report.pdf", "report (2).pdf"], "report (1).pdf"),
])
def test_existing_files_are_never_touched(launcher, portal, notifications, existing, saved_as):
    downloads = launcher.home / "Downloads"
    before = make_existing(downloads, existing)
    app, beacon = start_on_files(launcher, portal)

    click(app, portal, beacon, "report")
    assert wait_bodies(notifications, 1) == [f"Saved {saved_as} to Downloads."]
    time.sleep(SETTLE)

    after = snapshot(downloads)
    assert sorted(after) == sorted([*existing, saved_as])
    assert {name: after[name] for name in existing} == before, "an existing file was changed"
    assert after[saved_as][0] == REPORT_PDF


def test_past_the_numbers_the_handler_tries_the_shells_proposal_still_finds_a_free_name(
        launcher, portal, notifications):
    # The proposal numbers without limit and binds; the handler keeps a free proposal.
    downloads = launcher.home / "Downloads"
    names = ["report.pdf"] + [f"report ({n}).pdf" for n in range(1, 10000)]
    before = make_existing(downloads, names)
    app, beacon = start_on_files(launcher, portal)

    click(app, portal, beacon, "report")
    assert wait_bodies(notifications, 1, timeout=40) == ["Saved report (10000).pdf to Downloads."]
    time.sleep(SETTLE)

    after = snapshot(downloads)
    assert after.pop("report (10000).pdf")[0] == REPORT_PDF
    assert after == before, "a file in Downloads was changed or removed"
    app.screenshot("all-numbers-taken")


@pytest.mark.parametrize("existing", [[], ["broken.pdf"]], ids=["empty", "name-taken"])
def test_a_failed_download_leaves_nothing_behind(launcher, portal, notifications, existing):
    downloads = launcher.home / "Downloads"
    before = make_existing(downloads, existing) if existing else {}
    app, beacon = start_on_files(launcher, portal)
    since = portal.mark()

    click(app, portal, beacon, "broken")
    assert wait_bodies(notifications, 1) == [FAILED]
    time.sleep(SETTLE)

    assert len(notifications.notifications) == 1
    # No partial file and no private temporary folder either.
    assert snapshot(downloads) == before
    assert portal.requests_for("/files/broken", since)
    assert_page_kept(portal, since)
    app.screenshot("after-failed-download")


@pytest.mark.parametrize("disposition, saved_as", [
    ('attachment; filename="a:b?.txt"', "a_b_.txt"),
    ("attachment; filename*=UTF-8''Bericht%20%C3%BCber%202024.pdf", "Bericht über 2024.pdf"),
    ('attachment; filename="  ..notes..  "', "notes"),
    ('attachment; filename="../../escape.pdf"', "escape.pdf"),
    ('attachment; filename="..\\\\..\\\\windows.pdf"', "windows.pdf"),
    ('attachment; filename="' + "x" * 300 + '.pdf"', "x" * 150),
], ids=["reserved", "non-ascii", "dots-and-spaces", "parent-folders", "backslashes", "300-characters"])
def test_suggested_names_are_cleaned(launcher, portal, notifications, disposition, saved_as):
    downloads = launcher.home / "Downloads"
    data = b"named file\n"
    portal.add_route("/e2e/named", Response(200, data, "application/octet-stream",
                                            {"Content-Disposition": disposition}))
    app, beacon = start_on_files(launcher, portal)

    click(app, portal, beacon, "named")
    assert wait_bodies(notifications, 1) == [f"Saved {saved_as} to Downloads."]
    time.sleep(SETTLE)

    assert listing(downloads) == [saved_as]
    assert (downloads / saved_as).read_bytes() == data
    elsewhere = [p for p in launcher.folder.rglob(saved_as) if p.parent != downloads]
    assert elsewhere == [], "a file was written outside Downloads"


def test_a_long_non_ascii_name_is_cut_to_fit_the_file_system(launcher, portal, notifications):
    # 150 two-byte characters would not fit the 255-byte limit of a Linux file name; the cut
    # name and its numbered form must still be savable.
    downloads = launcher.home / "Downloads"
    suggested = "ü" * 200 + ".pdf"
    portal.add_route("/e2e/named", Response(200, b"long\n", "application/octet-stream", {
        "Content-Disposition": "attachment; filename*=UTF-8''" + urllib.parse.quote(suggested)}))
    app, beacon = start_on_files(launcher, portal)

    click(app, portal, beacon, "named")
    first = wait_bodies(notifications, 1)[0]
    click(app, portal, beacon, "named")
    second = wait_bodies(notifications, 2)[1]

    names = listing(downloads)
    assert len(names) == 2, f"{names}; notifications: {first!r}, {second!r}"
    name = min(names, key=len)
    assert names == sorted([name, f"{name} (1)"])
    assert (first, second) == (f"Saved {name} to Downloads.", f"Saved {name} (1) to Downloads.")
    assert suggested.startswith(name) and 100 <= len(name) <= 150 and len(name.encode()) + 7 <= 255, name
    assert all((downloads / n).read_bytes() == b"long\n" for n in names)


def test_a_downloads_path_that_is_a_file_fails_the_download_and_keeps_the_file(launcher, portal, notifications):
    downloads = launcher.home / "Downloads"
    downloads.write_bytes(b"not a folder\n")
    os.utime(downloads, (OLD_TIME, OLD_TIME))
    before = (downloads.read_bytes(), downloads.stat().st_mtime_ns)
    app, beacon = start_on_files(launcher, portal)

    click(app, portal, beacon, "report")
    assert wait_bodies(notifications, 1) == [FAILED]
    time.sleep(SETTLE)

    assert len(notifications.notifications) == 1
    assert (downloads.read_bytes(), downloads.stat().st_mtime_ns) == before
    leftovers = [p.name for p in launcher.home.iterdir() if p.name != "Downloads" and "report" in p.name]
    assert leftovers == []


@pytest.mark.parametrize("setting, folder", [
    ('XDG_DOWNLOAD_DIR="$HOME/Fetched files"\n', "home/Fetched files"),
    ('# written by hand\nXDG_DOCUMENTS_DIR="$HOME/Docs"\nXDG_DOWNLOAD_DIR="{abs}"\n', "elsewhere/Down"),
], ids=["home-relative", "absolute"])
def test_downloads_follow_the_user_dirs_setting(launcher, portal, notifications, setting, folder):
    target = launcher.folder / folder
    target.mkdir(parents=True)
    (launcher.config_home / "user-dirs.dirs").write_text(setting.replace("{abs}", str(target)))
    app, beacon = start_on_files(launcher, portal)

    click(app, portal, beacon, "report")
    assert wait_bodies(notifications, 1) == ["Saved report.pdf to Downloads."]

    assert listing(target) == ["report.pdf"]
    assert (target / "report.pdf").read_bytes() == REPORT_PDF
    assert not (launcher.home / "Downloads").exists()


@pytest.mark.parametrize("element, saved_as, data", [
    ("attribute", "notes.txt", b"plain notes\n"),
    pytest.param("blob", "export.csv", b"made in the page\n", marks=pytest.mark.xfail(
        strict=True, reason="WebKitGTK asks the navigation policy about download-marked links too, "
                            "and the policy refuses blob: addresses, so page-made files never download")),
])
def test_links_the_page_marks_as_downloads_are_saved(launcher, portal, notifications, element, saved_as, data):
    downloads = launcher.home / "Downloads"
    portal.add_route("/e2e/plain", Response(200, b"plain notes\n", "text/plain; charset=utf-8"))
    app, beacon = start_on_files(launcher, portal)
    since = portal.mark()

    click(app, portal, beacon, element)
    assert wait_bodies(notifications, 1) == [f"Saved {saved_as} to Downloads."]
    time.sleep(SETTLE)

    assert listing(downloads) == [saved_as]
    assert (downloads / saved_as).read_bytes() == data
    assert_page_kept(portal, since)


def test_a_file_on_another_host_opens_outside_instead(launcher, portal, notifications):
    opener = OpenerProbe.install(launcher)
    app, beacon = start_on_files(launcher, portal)
    since = portal.mark()

    click(app, portal, beacon, "elsewhere")
    assert opener.wait_for_count(1) == ["https://127.0.0.1:9443/files/report.pdf"]
    time.sleep(SETTLE)

    assert notifications.notifications == []
    assert listing(launcher.home / "Downloads") == []
    assert_page_kept(portal, since)


# --------------------------------------------------------------------------- leftovers of earlier runs

def test_partial_folders_left_by_an_earlier_run_are_removed_at_start(launcher, portal, notifications):
    downloads = launcher.home / "Downloads"
    outside = launcher.folder / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_bytes(b"outside\n")
    # What a crash in the middle of two downloads leaves: our private folders with WebKit's
    # partial file, and one holding only a link out.
    left = [downloads / ".corvane-partial-Ab12cZ", downloads / ".corvane-partial-x9Y8w7"]
    for folder in left:
        folder.mkdir(parents=True, mode=0o700)
        (folder / "download.wkdownload").write_bytes(b"half a report\n")
    (left[1] / "download").symlink_to(outside / "keep.txt")
    # Look-alikes that are not ours.
    foreign = {
        ".corvane-partial-keep-me": b"similar name\n",
        ".corvane-partial-Ab12c": b"one character short\n",
        "corvane-partial-Ab12cZ": b"no dot\n",
    }
    for name, data in foreign.items():
        (downloads / name).mkdir()
        (downloads / name / "download").write_bytes(data)
    (downloads / ".corvane-partial-Link00").symlink_to(outside, target_is_directory=True)
    (downloads / "report.pdf").write_bytes(b"a user's file\n")

    app, beacon = start_on_files(launcher, portal)
    deadline = time.monotonic() + 20
    while any(folder.exists() for folder in left) and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(SETTLE)

    assert listing(downloads) == sorted([*foreign, ".corvane-partial-Link00", "report.pdf"])
    for name, data in foreign.items():
        assert (downloads / name / "download").read_bytes() == data
    assert (downloads / ".corvane-partial-Link00").is_symlink()
    assert (outside / "keep.txt").read_bytes() == b"outside\n"
    assert (downloads / "report.pdf").read_bytes() == b"a user's file\n"
    assert notifications.notifications == []

    # Downloads work as before and leave no folder of their own behind.
    click(app, portal, beacon, "report")
    assert wait_bodies(notifications, 1) == ["Saved report (1).pdf to Downloads."]
    time.sleep(SETTLE)
    assert listing(downloads) == sorted([*foreign, ".corvane-partial-Link00", "report.pdf", "report (1).pdf"])
