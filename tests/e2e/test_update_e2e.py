"""Self-update end to end: an installed copy of the app, the tray's "Check for updates" clicked
over D-Bus, the test portal serving a signed release of the next build. A good release replaces
the application folder and the app restarts as the new version; a bad one changes nothing."""
from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from dbus_observers import NotificationServer, StatusNotifierPanel, StatusNotifierWatcher  # noqa: E402
from update_fixtures import (  # noqa: E402,F401  (fixtures are used by name)
    BUNDLE_MARKER,
    AdoptedProcess,
    bundle_files,
    FolderSnapshot,
    installed_app,
    next_build,
    next_release,
    process_arguments,
    release_manifest,
    wait_until,
    with_flipped_signature_byte,
)

TITLE = "Corvane Portal"
CHECK_FOR_UPDATES = "Check for updates"
CHECK_FAILED = "Could not check for updates right now."
MANIFEST_PATH = "/download/updates.json"
PORTAL_BACKGROUND = "#f5f3ee"
PORTAL_HEADER = "#1d3b5a"


def latest_version_text(version: str) -> str:
    return f"You have the latest version ({version})."


class Peers:
    """The desktop's side of the session bus: tray watcher and panel, notification server."""

    def __init__(self, address: str):
        self.watcher = StatusNotifierWatcher(address)
        self.panel = StatusNotifierPanel(address)
        self.notifications = NotificationServer(address)

    def all(self):
        return (self.watcher, self.panel, self.notifications)

    def tray_item(self, pid: int, alive, timeout: float = 30):
        name = f"org.kde.StatusNotifierItem-{pid}-1"

        def registered():
            if not alive():
                raise AssertionError(f"process {pid} ended before its tray icon registered")
            return self.watcher.find_item(name)

        return self.watcher.wait_for(registered, timeout, f"{name} registered")

    def menu_texts(self, item) -> list[str]:
        return [entry.text for entry in self.panel.menu(item) if entry.type != "separator"]

    def bodies(self) -> list[tuple[str, str]]:
        return [(n.summary, n.body) for n in self.notifications.notifications]

    def wait_for_notification_count(self, count: int, timeout: float = 20):
        return self.notifications.wait_for(lambda: len(self.notifications.notifications) >= count, timeout,
                                           f"{count} notifications")


@pytest.fixture
def peers(session_bus_address):
    found = Peers(session_bus_address)
    for peer in found.all():
        peer.start()
    yield found
    for peer in found.all():
        peer.stop()


def start_installed(launcher, installed, peers, portal, *args: str):
    """Starts the installed copy and waits for its tray icon and the portal's root page (and,
    unless started hidden, its window)."""
    launcher.app = installed.executable
    mark = portal.mark()
    app = launcher.start(*args)
    item = peers.tray_item(app.pid, lambda: app.alive)
    portal.wait_for_page("/", 30, since=mark)
    if "--hidden" not in args:
        app.wait_mapped(20)
    return app, item


def assert_folder_holds(installed, next_build):
    """The application folder holds the next build's bundle byte for byte, still executable,
    with nothing left beside it from the installation."""
    executable = installed.executable
    files = bundle_files(next_build.executable.parent)
    assert sorted(str(p.relative_to(installed.folder)) for p in installed.folder.rglob("*") if p.is_file()) == \
        sorted(files + [BUNDLE_MARKER])
    for name in files:
        assert (installed.folder / name).read_bytes() == (next_build.executable.parent / name).read_bytes(), name
    marker = (installed.folder / BUNDLE_MARKER).read_text()
    assert marker == (next_build.executable.parent / BUNDLE_MARKER).read_text()
    assert f"version={next_build.version}\n" in marker
    assert executable.stat().st_mode & 0o111 == 0o111
    assert installed.siblings() == []


def relaunched_process(old_app, installed, portal, version: str, since: int):
    """The new version's process, once it has reached the portal: it runs from the same place,
    and only one does. Not a child of the test, so it is adopted."""
    page = portal.wait_for("/", 30, since=since,
                           where=lambda r: (r.user_agent or "").endswith(f"CorvaneDesktop/{version}"))
    assert page.user_agent.endswith(f" CorvaneDesktop/{version}")
    pids = wait_until(installed.processes, "the relaunched process")
    assert len(pids) == 1, f"more than one process runs the new build: {pids}"
    return type(old_app)(AdoptedProcess(pids[0]), old_app.env, old_app.artifacts, old_app.name, [])


def portal_requests_by(portal, version: str, since: int = 0):
    return [r for r in portal.requests_for(None, since) if (r.user_agent or "").endswith(f"CorvaneDesktop/{version}")]


# --------------------------------------------------------------------------- a good release

def test_check_from_tray_installs_the_release_and_restarts_as_it(launcher, portal, peers, installed_app,
                                                                next_build, next_release):
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    portal.set_updates(200, next_release.manifest(portal))
    app, item = start_installed(launcher, installed_app, peers, portal)
    assert f"Version {next_build.current_version}" in peers.menu_texts(item)
    assert portal_requests_by(portal, next_build.current_version), "the installed copy is not the running build"
    assert installed_app.processes() == [app.pid]

    mark = portal.mark()
    peers.panel.click_menu_label(item, CHECK_FOR_UPDATES)

    manifest_request = portal.wait_for(MANIFEST_PATH, 20, since=mark)
    assert manifest_request.headers.get("Accept") == "application/json"
    download = portal.wait_for(next_release.archive_path, 20, since=mark)
    assert download.headers.get("Accept") == "application/octet-stream"
    assert app.wait(60) == 0, app.output()[1][-3000:]

    assert_folder_holds(installed_app, next_build)

    # Started without --hidden, the new version shows its window.
    relaunched = relaunched_process(app, installed_app, portal, next_build.version, mark)
    assert process_arguments(relaunched.pid) == []
    relaunched.wait_mapped(30)
    new_item = peers.tray_item(relaunched.pid, lambda: relaunched.alive)
    assert f"Version {next_build.version}" in peers.menu_texts(new_item)
    relaunched.wait_screen("after-update", lambda s: s.share(PORTAL_BACKGROUND) > 0.3
                           and s.share(PORTAL_HEADER) > 0.02, 20, "the portal page")
    launcher.screenshot("after-update-screen")
    # A manual update that installs says nothing.
    assert peers.bodies() == []

    # The new process holds the single-instance socket: a further launch hands over and ends.
    again = launcher.start()
    assert again.wait(20) == 0, again.output()[1][-3000:]
    assert relaunched.alive
    assert installed_app.processes() == [relaunched.pid]


def test_automatic_check_installs_while_hidden_and_restarts_hidden(launcher, portal, peers, installed_app,
                                                                   next_build, next_release):
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    portal.set_updates(200, next_release.manifest(portal))
    app, _ = start_installed(launcher, installed_app, peers, portal, "--hidden")
    mark = portal.mark()

    # The schedule's first check comes 30 s after start; the window is hidden, so it installs.
    portal.wait_for(MANIFEST_PATH, 60, since=mark)
    portal.wait_for(next_release.archive_path, 20, since=mark)
    assert app.wait(60) == 0, app.output()[1][-3000:]
    assert_folder_holds(installed_app, next_build)

    relaunched = relaunched_process(app, installed_app, portal, next_build.version, mark)
    assert process_arguments(relaunched.pid) == ["--hidden"]
    new_item = peers.tray_item(relaunched.pid, lambda: relaunched.alive)
    assert f"Version {next_build.version}" in peers.menu_texts(new_item)
    # By the time its portal page has loaded, a window it was going to show would be up.
    portal.wait_for("/beacon", 30, since=mark,
                    where=lambda r: r.arg("page") == "/" and r.user_agent.endswith(f"/{next_build.version}"))
    assert not relaunched.is_mapped()
    assert peers.bodies() == []
    # It is the running instance all the same: the tray icon brings its window up.
    peers.panel.activate(new_item)
    relaunched.wait_mapped(20)


# --------------------------------------------------------------------------- releases that fail

@pytest.mark.parametrize("fault", ["bad-signature", "archive-404"])
def test_failed_download_or_verification_keeps_the_running_version(launcher, portal, peers, installed_app,
                                                                   next_build, next_release, fault):
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    if fault == "bad-signature":
        manifest = next_release.manifest(portal, signature=with_flipped_signature_byte(next_release.signature))
        requested = next_release.archive_path
    else:
        requested = "/download/missing-release.tar.gz"
        manifest = next_release.manifest(portal, archive_path=requested)
    portal.set_updates(200, manifest)
    app, item = start_installed(launcher, installed_app, peers, portal)
    before = FolderSnapshot.of(installed_app.folder)

    mark = portal.mark()
    peers.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    portal.wait_for(MANIFEST_PATH, 20, since=mark)
    portal.wait_for(requested, 20, since=mark)
    # The installation's definite end: its one line on standard error.
    failure = f"corvane-portal: the update to {next_build.version} was not installed: "
    wait_until(lambda: any(line.startswith(failure) for line in app.output()[1].splitlines())
               or app.poll() is not None, "the line of the failed installation on standard error", 60)
    if not app.alive:
        pytest.fail(f"the app ended with status {app.poll()} after a release with {fault}: it must keep running")
    assert sum(line.startswith(failure) for line in app.output()[1].splitlines()) == 1

    # The app still answers the tray: a second check, now told there is nothing newer, reports
    # that, and is the only notification.
    portal.set_updates(204)
    peers.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    peers.wait_for_notification_count(1)
    assert peers.bodies() == [(TITLE, latest_version_text(next_build.current_version))]
    assert app.alive
    assert FolderSnapshot.of(installed_app.folder) == before
    assert installed_app.siblings() == []
    assert installed_app.processes() == [app.pid]
    assert not portal_requests_by(portal, next_build.version)


# --------------------------------------------------------------------------- what a check reports

def test_check_from_tray_reports_no_update_and_failures(launcher, portal, peers, installed_app, next_build,
                                                        next_release):
    current = next_build.current_version
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    portal.set_updates(204)
    app, item = start_installed(launcher, installed_app, peers, portal)
    before = FolderSnapshot.of(installed_app.folder)
    url = portal.url(next_release.archive_path)

    cases = [  # (what the endpoint does, expected body, whether the request reaches it)
        ("answers 204", lambda: portal.set_updates(204), latest_version_text(current), True),
        ("offers the running version", lambda: portal.set_updates(
            200, release_manifest(current, url, next_release.signature)), latest_version_text(current), True),
        ("answers 500", lambda: portal.set_updates(500, "server error"), CHECK_FAILED, True),
        ("answers with no JSON", lambda: portal.set_updates(200, "<html>maintenance</html>"), CHECK_FAILED, True),
        ("offers another platform only", lambda: portal.set_updates(
            200, release_manifest(next_build.version, url, next_release.signature, "darwin-x86_64")),
         CHECK_FAILED, True),
        ("is down", portal.stop, CHECK_FAILED, False),
    ]
    for number, (situation, arrange, body, reaches) in enumerate(cases, start=1):
        arrange()
        mark = portal.mark()
        peers.panel.click_menu_label(item, CHECK_FOR_UPDATES)
        peers.wait_for_notification_count(number)
        assert peers.bodies()[-1] == (TITLE, body), f"when the endpoint {situation}"
        if reaches:
            assert portal.requests_for(MANIFEST_PATH, mark), f"no manifest request when the endpoint {situation}"

    assert len(peers.notifications.notifications) == len(cases)
    assert app.alive
    assert not portal.requests_for(next_release.archive_path)
    assert FolderSnapshot.of(installed_app.folder) == before
    assert installed_app.processes() == [app.pid]
