"""Self-updates that cannot hurt a real desktop, end to end against the real app: a copy outside
a bundle never installs, a bundle installed by scripts/install updates through the output of
scripts/make-release, a release that does not start is rolled back and skipped, and what a
server sends is bounded."""
from __future__ import annotations

import json
import fcntl
import os
import shutil
import threading
import time
from pathlib import Path

import pytest

from portal import Response
from support.app import IDENTIFIER, PRODUCT, SOCKET_NAME
from support.build import run_script
from support.polling import wait_until
from support.updates import (
    BUNDLE_MARKER,
    CHECK_FAILED,
    CHECK_FOR_UPDATES,
    MANIFEST_PATH,
    FolderSnapshot,
    InstalledApp,
    assert_folder_holds,
    bundle_archive,
    bundle_files,
    latest_version_text,
    relaunched_process,
    release_manifest,
    signature_text,
    start_installed,
)

# The relaunched app is adopted: its starter, the old version, ends.
pytestmark = pytest.mark.usefixtures("adopts_orphans")

DEFAULT_ARCHIVE_CAP = 512 * 1024 * 1024
BAD_RELEASE = "/download/bad.tar.gz"


def peak_resident_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmHWM for {pid}")


def test_a_copy_outside_a_bundle_checks_but_never_installs(launcher, portal, desk, tmp_path, app_path,
                                                           next_build, next_release):
    # The app's files without the marker, among the user's files, as in ~/Downloads or ~/bin.
    downloads = (tmp_path / "Downloads").resolve()
    downloads.mkdir()
    for name in bundle_files(app_path.parent):
        (downloads / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(app_path.parent / name, downloads / name)
    assert not (downloads / BUNDLE_MARKER).exists()
    (downloads / "holiday.jpg").write_bytes(b"\xff\xd8 a photo")
    (downloads / "notes.txt").write_text("keep me\n")
    copy = InstalledApp(downloads.parent, downloads, downloads / app_path.name)
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    portal.set_updates(200, next_release.manifest(portal))
    try:
        app, item = start_installed(launcher, copy, desk, portal)
        before = FolderSnapshot.of(downloads)
        mark = portal.mark()
        desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
        portal.wait_for(MANIFEST_PATH, 20, since=mark)
        line = wait_until(lambda: app.stderr_lines(" was not installed: "), "the line on stderr", 20)
        assert len(line) == 1 and BUNDLE_MARKER in line[0], app.output()[1][-2000:]
        assert app.alive
        assert not portal.requests_for(next_release.archive_path, mark), "nothing is downloaded"
        assert FolderSnapshot.of(downloads) == before
        assert desk.bodies() == []
    finally:
        copy.stop_processes()


def test_an_installed_bundle_updates_through_make_release(launcher, portal, desk, build_dir, next_build,
                                                          update_keys, tmp_path):
    env = dict(launcher.env)
    prefix = Path(env["HOME"]) / ".local" / "opt" / "corvane-portal"
    done = run_script("install", "--build-dir", str(build_dir), "--no-start", env=env)
    assert done.returncode == 0, done.stderr
    installed = InstalledApp(prefix.parent, prefix, prefix / "corvane-portal")

    out = tmp_path / "release"
    next_dir = next_build.executable.parent.parent
    made = run_script("make-release", "--development-build", "--build-dir", str(next_dir),
                      "--key", str(update_keys.secret), "--apt-key", str(update_keys.apt_key),
                      "--base-url", portal.url("/download/"),
                      "--out", str(out), env=dict(os.environ))
    assert made.returncode == 0, made.stderr
    archive = next(out.glob("*.tar.gz"))
    manifest = json.loads((out / "updates.json").read_text())
    portal.add_file(f"/download/{archive.name}", archive.read_bytes(), "application/gzip")
    portal.set_updates(200, manifest)

    try:
        app, item = start_installed(launcher, installed, desk, portal)
        mark = portal.mark()
        desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
        portal.wait_for(f"/download/{archive.name}", 20, since=mark)
        assert app.wait(60) == 0, app.output()[1][-3000:]
        assert_folder_holds(installed, next_build)
        relaunched = relaunched_process(app, installed, portal, next_build.version, mark)
        relaunched.wait_mapped(30)
        launcher.screenshot("after-update-from-make-release")
    finally:
        installed.stop_processes()


def test_a_phased_release_waits_for_this_install_but_not_for_a_manual_check(
        launcher, portal, desk, installed_app, next_build, update_keys, tmp_path):
    out = tmp_path / "release"
    next_dir = next_build.executable.parent.parent
    made = run_script("make-release", "--development-build", "--build-dir", str(next_dir),
                      "--key", str(update_keys.secret), "--apt-key", str(update_keys.apt_key),
                      "--base-url", portal.url("/download/"),
                      "--out", str(out), "--rollout-days", "10", env=dict(os.environ))
    assert made.returncode == 0, made.stderr
    archive = next(out.glob("*.tar.gz"))
    manifest = json.loads((out / "updates.json").read_text())
    assert manifest["rollout"] == {"start": manifest["pub_date"], "days": 10}
    # On day 1 a tenth of installs is offered the release; this install drew far beyond it.
    digits = "987654321012345"
    draw = launcher.data_home / IDENTIFIER / "rollout-draw"
    draw.parent.mkdir(parents=True, exist_ok=True)
    draw.write_text(f"0.{digits}\n")
    download = f"/download/{archive.name}"
    portal.add_file(download, archive.read_bytes(), "application/gzip")
    portal.set_updates(200, manifest)

    app, item = start_installed(launcher, installed_app, desk, portal, "--hidden")
    # The automatic check 30 s after start finds the release and leaves it.
    line = wait_until(lambda: app.stderr_lines(" waits: "), "the automatic check's line", 90)
    assert line == [f"corvane-portal: the update to {next_build.version} waits: the release is phased in "
                    "and has not reached this install yet"], app.output()[1][-2000:]
    assert portal.requests_for(MANIFEST_PATH) and not portal.requests_for(download)
    assert app.alive and desk.bodies() == []

    # "Check for updates" takes the newest release all the same.
    mark = portal.mark()
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    portal.wait_for(MANIFEST_PATH, 20, since=mark)
    portal.wait_for(download, 20, since=mark)
    assert app.wait(60) == 0, app.output()[1][-3000:]
    assert_folder_holds(installed_app, next_build)
    relaunched_process(app, installed_app, portal, next_build.version, mark).wait_mapped(30)

    # The draw stays as it was and never left the machine.
    assert draw.read_text() == f"0.{digits}\n"
    for r in portal.requests_for(None):
        assert digits not in r.raw_target and digits.encode() not in r.body, r.raw_target
        assert not any(digits in v for _, v in r.headers.items), r.raw_target

    # Halting rewrites updates.json only: the release's files, signatures and apt repository
    # stay as they are.
    def files_in(folder: Path) -> dict[str, bytes]:
        return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}

    before = files_in(out)
    halted = run_script("make-release", "--build-dir", str(next_dir), "--out", str(out), "--halt",
                        env=dict(os.environ))
    assert halted.returncode == 0, halted.stderr
    after = files_in(out)
    assert after.keys() == before.keys()
    assert {n for n in after if after[n] != before[n]} == {"updates.json"}
    assert json.loads(after["updates.json"]) == dict(manifest, rollout=dict(manifest["rollout"], halted=True))


def assert_check_skips(portal, desk, item, notes: int, running_version: str) -> None:
    """A check from the tray reads the manifest, which still offers the rolled-back release,
    and answers as if nothing newer were there (its notes-th notification) without downloading."""
    mark = portal.mark()
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    desk.wait_for_notification_count(notes)
    assert desk.bodies()[-1] == (PRODUCT, latest_version_text(running_version))
    assert portal.requests_for(MANIFEST_PATH, mark)
    assert not portal.requests_for(BAD_RELEASE, mark)


def test_a_release_that_does_not_start_is_rolled_back_and_skipped(launcher, portal, desk, installed_app,
                                                                  next_build, update_keys, tmp_path):
    # Answers --version as the next version, as the check before the swap asks, and otherwise
    # ends at once with status 1.
    bad = tmp_path / "bad-release"
    bad.mkdir()
    script = bad / "corvane-portal"
    script.write_text("#!/bin/sh\n"
                      f'if [ "$1" = --version ]; then echo "Corvane Portal {next_build.version}"; exit 0; fi\n'
                      "exit 1\n")
    script.chmod(0o755)
    (bad / BUNDLE_MARKER).write_text("".join(
        line + "\n" for line in (next_build.executable.parent / BUNDLE_MARKER).read_text().splitlines()
        if not line.startswith("file=") or line == "file=corvane-portal"))
    path = tmp_path / f"corvane-portal-{next_build.version}-bad.tar.gz"
    path.write_bytes(bundle_archive(script, f"corvane-portal-{next_build.version}"))
    signature = signature_text(update_keys.sign(path, f"version:{next_build.version}"))
    portal.add_file(BAD_RELEASE, path.read_bytes(), "application/gzip")
    portal.set_updates(200, release_manifest(next_build.version, portal.url(BAD_RELEASE), signature))

    app, item = start_installed(launcher, installed_app, desk, portal)
    before = FolderSnapshot.of(installed_app.folder)
    mark = portal.mark()
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    portal.wait_for(BAD_RELEASE, 20, since=mark)
    wait_until(lambda: app.stderr_lines(" was rolled back: "), "the roll-back", 40)
    desk.wait_for_notification_count(1)
    assert desk.bodies() == [(PRODUCT, CHECK_FAILED)]

    # The old version keeps its window, its version, its folder and the socket.
    assert app.alive
    assert app.is_mapped()
    assert f"Version {next_build.current_version}" in desk.menu_texts(item)
    assert FolderSnapshot.of(installed_app.folder) == before
    assert installed_app.siblings() == []
    assert installed_app.processes() == [app.pid]
    again = launcher.start()
    assert again.wait(20) == 0, "a second launch hands over to the running version"
    assert app.alive

    # The next check skips that version.
    assert_check_skips(portal, desk, item, 2, next_build.current_version)
    launcher.screenshot("after-roll-back")

    # And after a restart too: the version is kept in a file of its own in the data folder.
    assert (launcher.data_home / IDENTIFIER / "skipped-release").read_text() == f"{next_build.version}\n"
    assert app.terminate() == 0
    app, item = start_installed(launcher, installed_app, desk, portal)
    assert_check_skips(portal, desk, item, 3, next_build.current_version)
    assert FolderSnapshot.of(installed_app.folder) == before


def test_what_a_server_sends_is_bounded(launcher, portal, desk, installed_app, next_build, next_release,
                                        cmake_cache):
    cap = int(cmake_cache.get("CORVANE_UPDATE_ARCHIVE_CAP") or DEFAULT_ARCHIVE_CAP)
    app, item = start_installed(launcher, installed_app, desk, portal)
    before = FolderSnapshot.of(installed_app.folder)

    # A manifest of 2 MiB is refused like any unusable answer. The same manifest without the
    # padding is read (it offers the running version, so nothing is installed): only its size
    # makes the difference.
    manifest = release_manifest(next_build.current_version, portal.url(next_release.archive_path),
                                next_release.signature)
    portal.set_updates(200, manifest)
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    desk.wait_for_notification_count(1)
    assert desk.bodies()[-1] == (PRODUCT, latest_version_text(next_build.current_version))
    huge = dict(manifest, notes="n" * (2 << 20))
    assert len(json.dumps(huge)) > 2 << 20
    portal.set_updates(200, huge)
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    desk.wait_for_notification_count(2)
    assert desk.bodies()[-1] == (PRODUCT, CHECK_FAILED)

    # An archive that never ends is cut off at the cap; the app stays within bounds.
    sent = {"bytes": 0}
    finished = threading.Event()

    def endless():
        chunk = b"\0" * (1 << 20)
        try:
            while True:
                sent["bytes"] += len(chunk)
                yield chunk
        finally:
            finished.set()

    portal.add_route("/download/endless.tar.gz", Response(200, content_type="application/gzip", stream=endless))
    portal.set_updates(200, next_release.manifest(portal, archive_path="/download/endless.tar.gz"))
    peak_before = peak_resident_kib(app.pid)
    mark = portal.mark()
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    portal.wait_for("/download/endless.tar.gz", 20, since=mark)
    assert finished.wait(120), "the app never stopped reading"
    wait_until(lambda: app.stderr_lines(" was not installed: "), "the line on stderr", 20)
    assert sent["bytes"] <= cap + (16 << 20), f"{sent['bytes']} bytes sent for a cap of {cap}"
    growth = (peak_resident_kib(app.pid) - peak_before) * 1024
    assert growth < 3 * cap, f"resident memory grew by {growth} bytes for a cap of {cap}"
    assert app.alive
    assert FolderSnapshot.of(installed_app.folder) == before
    assert installed_app.siblings() == []
    assert len(desk.bodies()) == 2, "a failed download says nothing"


def test_another_users_lock_file_beside_the_socket_stops_no_update(launcher, portal, desk, installed_app,
                                                                  next_build, next_release):
    # Another account leaves a file where the lock beside the socket would be, before the app
    # starts: the app stays protected, and a signed newer release installs and stays.
    planted = launcher.private_tmp / (SOCKET_NAME + ".lock")
    planted.write_text("")
    os.chown(planted, 65534, 65534)
    os.chmod(planted, 0o644)
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    portal.set_updates(200, next_release.manifest(portal))
    app, item = start_installed(launcher, installed_app, desk, portal)
    assert (launcher.cache_home / IDENTIFIER / "com_marrowbycorvane_portal_si.lock").is_file(), \
        "the lock is the user's own"
    again = launcher.start()
    assert again.wait(20) == 0, "a second launch hands over: the running one holds the socket"
    assert app.alive

    mark = portal.mark()
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    portal.wait_for(next_release.archive_path, 20, since=mark)
    assert app.wait(60) == 0, app.output()[1][-3000:]
    assert not app.stderr_lines(" was rolled back: "), app.output()[1][-3000:]
    assert_folder_holds(installed_app, next_build)
    relaunched = relaunched_process(app, installed_app, portal, next_build.version, mark)
    relaunched.wait_mapped(30)
    assert not (launcher.data_home / IDENTIFIER / "skipped-release").exists()
    assert f"Version {next_build.version}" in desk.menu_texts(desk.tray_item(relaunched))
    again = launcher.start()
    assert again.wait(20) == 0, "the new version holds the socket too"
    assert relaunched.alive
    assert installed_app.processes() == [relaunched.pid]
    st = planted.stat()
    assert (st.st_uid, st.st_size) == (65534, 0), "the other user's file is left as it was"


def test_a_stalled_download_is_cut_off(launcher, portal, desk, installed_app, next_release):
    # A few bytes, then nothing while the connection stays open: slower than 1 KiB/s, so cut
    # off after 60 s.
    release_server = threading.Event()

    def stalled():
        yield b"\x1f\x8b" + b"\0" * 100
        release_server.wait(180)

    portal.add_route("/download/stalled.tar.gz", Response(200, content_type="application/gzip", stream=stalled))
    portal.set_updates(200, next_release.manifest(portal, archive_path="/download/stalled.tar.gz"))
    app, item = start_installed(launcher, installed_app, desk, portal)
    before = FolderSnapshot.of(installed_app.folder)
    try:
        mark = portal.mark()
        desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
        asked = portal.wait_for("/download/stalled.tar.gz", 20, since=mark)
        line = wait_until(lambda: app.stderr_lines(" was not installed: "), "the cut-off", 120)
        waited = time.monotonic() - asked.time
        assert "too slow" in line[0], line
        assert 55 <= waited <= 110, f"cut off after {waited:.0f} s"
        assert app.alive
        assert FolderSnapshot.of(installed_app.folder) == before
        assert installed_app.siblings() == []
    finally:
        release_server.set()


def test_launches_in_the_gap_of_the_relaunch_wait_and_go_to_the_new_version(launcher, portal, desk, installed_app,
                                                                           next_build, next_release):
    # Between the old process giving up the socket and the new one taking it, a launch from the
    # menu or a sign-in link must not become the running instance itself: the new version
    # would hand its start to it and the old one roll the good update back.
    portal.add_file(next_release.archive_path, next_release.archive, "application/gzip")
    portal.set_updates(200, next_release.manifest(portal))
    app, item = start_installed(launcher, installed_app, desk, portal)
    executable = str(installed_app.executable)

    def new_version_started() -> int | None:
        children = []
        # The update thread starts it: each thread lists its own children.
        for task in Path(f"/proc/{app.pid}/task").glob("*"):
            try:
                children += (task / "children").read_text().split()
            except OSError:
                pass
        for child in map(int, children):
            try:
                if os.readlink(f"/proc/{child}/exe") == executable:
                    return child
            except OSError:
                pass
        return None

    # The gap held open: the test holds the lock under which every launch decides (the old
    # process gives up its socket without it after 5 s), so the new version, once started,
    # waits at it; the launches come then, and all are let go together.
    lock = os.open(launcher.cache_home / IDENTIFIER / "com_marrowbycorvane_portal_si.lock", os.O_RDWR)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        mark = portal.mark()
        desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
        wait_until(lambda: not launcher.socket_path.exists(), "the socket given up for the relaunch", 60)
        # It gives up waiting for the lock after 5 s: everything below takes well under that.
        child = wait_until(new_version_started, "the new version started", 20, 0.01)
        in_gap = [launcher.start() for _ in range(3)]
        time.sleep(0.3)
    finally:
        os.close(lock)

    assert app.wait(60) == 0, app.output()[1][-3000:]
    assert not app.stderr_lines(" was rolled back: "), app.output()[1][-3000:]
    assert_folder_holds(installed_app, next_build)
    relaunched = relaunched_process(app, installed_app, portal, next_build.version, mark)
    assert relaunched.pid == child
    for launch in in_gap:
        assert launch.wait(60) == 0, launch.output()[1][-2000:]
    assert relaunched.alive
    assert installed_app.processes() == [relaunched.pid], "one instance, the new version"
