"""Self-update end to end: an installed copy of the app, the tray's "Check for updates" clicked
over D-Bus, the test portal serving a signed release of the next build. A good release replaces
the application folder and the app restarts as the new version; a bad one changes nothing."""
from __future__ import annotations

import pytest

from support.app import PRODUCT
from support.polling import wait_until
from support.screen import on_portal_page
from support.updates import (
    CHECK_FAILED,
    CHECK_FOR_UPDATES,
    MANIFEST_PATH,
    FolderSnapshot,
    assert_folder_holds,
    latest_version_text,
    process_arguments,
    relaunched_process,
    release_manifest,
    start_installed,
    with_flipped_signature_byte,
)

# The relaunched app is adopted: its starter, the old version, ends.
pytestmark = pytest.mark.usefixtures("adopts_orphans")


def portal_requests_by(portal, version: str, since: int = 0):
    return [r for r in portal.requests_for(None, since) if (r.user_agent or "").endswith(f"CorvaneDesktop/{version}")]


# --------------------------------------------------------------------------- a good release

def test_check_from_tray_installs_the_release_and_restarts_as_it(launcher, portal, desk, installed_app,
                                                                next_build, next_release):
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    portal.set_updates(200, next_release.manifest(portal))
    app, item = start_installed(launcher, installed_app, desk, portal)
    assert f"Version {next_build.current_version}" in desk.menu_texts(item)
    assert portal_requests_by(portal, next_build.current_version), "the installed copy is not the running build"
    assert installed_app.processes() == [app.pid]

    mark = portal.mark()
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)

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
    new_item = desk.tray_item(relaunched)
    assert f"Version {next_build.version}" in desk.menu_texts(new_item)
    relaunched.wait_screen("after-update", on_portal_page, 20, "the portal page")
    launcher.screenshot("after-update-screen")
    # A manual update that installs says nothing.
    assert desk.bodies() == []

    # The new process holds the single-instance socket: a further launch hands over and ends.
    again = launcher.start()
    assert again.wait(20) == 0, again.output()[1][-3000:]
    assert relaunched.alive
    assert installed_app.processes() == [relaunched.pid]


def test_automatic_check_installs_while_hidden_and_restarts_hidden(launcher, portal, desk, installed_app,
                                                                   next_build, next_release):
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    portal.set_updates(200, next_release.manifest(portal))
    app, _ = start_installed(launcher, installed_app, desk, portal, "--hidden")
    mark = portal.mark()

    # The schedule's first check comes 30 s after start; the window is hidden, so it installs.
    portal.wait_for(MANIFEST_PATH, 60, since=mark)
    portal.wait_for(next_release.archive_path, 20, since=mark)
    assert app.wait(60) == 0, app.output()[1][-3000:]
    assert_folder_holds(installed_app, next_build)

    relaunched = relaunched_process(app, installed_app, portal, next_build.version, mark)
    assert process_arguments(relaunched.pid) == ["--hidden"]
    new_item = desk.tray_item(relaunched)
    assert f"Version {next_build.version}" in desk.menu_texts(new_item)
    # By the time its portal page has loaded, a window it was going to show would be up.
    portal.wait_for("/beacon", 30, since=mark,
                    where=lambda r: r.arg("page") == "/" and r.user_agent.endswith(f"/{next_build.version}"))
    assert not relaunched.is_mapped()
    assert desk.bodies() == []
    # It is the running instance all the same: the tray icon brings its window up.
    desk.panel.activate(new_item)
    relaunched.wait_mapped(20)


# --------------------------------------------------------------------------- releases that fail

@pytest.mark.parametrize("fault", ["bad-signature", "archive-404"])
def test_failed_download_or_verification_keeps_the_running_version(launcher, portal, desk, installed_app,
                                                                   next_build, next_release, fault):
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    if fault == "bad-signature":
        manifest = next_release.manifest(portal, signature=with_flipped_signature_byte(next_release.signature))
        requested = next_release.archive_path
    else:
        requested = "/download/missing-release.tar.gz"
        manifest = next_release.manifest(portal, archive_path=requested)
    portal.set_updates(200, manifest)
    app, item = start_installed(launcher, installed_app, desk, portal)
    before = FolderSnapshot.of(installed_app.folder)

    mark = portal.mark()
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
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
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    desk.wait_for_notification_count(1)
    assert desk.bodies() == [(PRODUCT, latest_version_text(next_build.current_version))]
    assert app.alive
    assert FolderSnapshot.of(installed_app.folder) == before
    assert installed_app.siblings() == []
    assert installed_app.processes() == [app.pid]
    assert not portal_requests_by(portal, next_build.version)


# --------------------------------------------------------------------------- what a check reports

def test_check_from_tray_reports_no_update_and_failures(launcher, portal, desk, installed_app, next_build,
                                                        next_release):
    current = next_build.current_version
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    portal.set_updates(204)
    app, item = start_installed(launcher, installed_app, desk, portal)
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
        desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
        desk.wait_for_notification_count(number)
        assert desk.bodies()[-1] == (PRODUCT, body), f"when the endpoint {situation}"
        if reaches:
            assert portal.requests_for(MANIFEST_PATH, mark), f"no manifest request when the endpoint {situation}"

    assert len(desk.notifications.notifications) == len(cases)
    assert app.alive
    assert not portal.requests_for(next_release.archive_path)
    assert FolderSnapshot.of(installed_app.folder) == before
    assert installed_app.processes() == [app.pid]
