"""A member's path, end to end: the release scripts/make-release publishes, unpacked into a
fresh home, `--install`ed; the desktop's own tools accept what it wrote, a corvane: sign-in link
opened through the desktop reaches the installed copy, the copy updates itself in its new place,
a newer release installed over a running copy takes its place, and `--uninstall` leaves the XDG
folders as they were apart from the app's data folder."""
from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

from support.app import IDENTIFIER, AppProcess
from support.build import run_script
from support.host import private_tmp_command
from support.polling import wait_until
from support.updates import (
    CHECK_FOR_UPDATES,
    AdoptedProcess,
    InstalledApp,
    assert_folder_holds,
    process_arguments,
    relaunched_process,
)
from test_install_e2e import tree, validate, version_of

TOKEN = "member-signin-token_0123456789.abc"

# The installed app is adopted: its starter, `--install` or the old version, ends.
pytestmark = pytest.mark.usefixtures("adopts_orphans")


def make_release(build: Path, out: Path, portal, update_keys) -> Path:
    """scripts/make-release of a build, as the publisher runs it; returns the archive."""
    made = run_script("make-release", "--development-build", "--build-dir", str(build), "--key",
                      str(update_keys.secret), "--apt-key", str(update_keys.apt_key), "--base-url",
                      portal.url("/download/"), "--out", str(out), env=dict(os.environ))
    assert made.returncode == 0, made.stderr
    return next(out.glob("*.tar.gz"))


def unpack(archive: Path, into: Path) -> Path:
    """What a member does with the download: tar -xzf; returns the unpacked executable."""
    into.mkdir(parents=True, exist_ok=True)
    subprocess.run(["tar", "-xzf", str(archive), "-C", str(into)], check=True)
    (top,) = [p for p in into.iterdir() if p.is_dir()]
    return top / "corvane-portal"


def as_member(launcher, *argv: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """A command run in the member's session: their environment and the /tmp their app sees."""
    return subprocess.run(private_tmp_command(launcher.private_tmp, *argv), env=launcher.env, capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def adopt_installed(launcher, installed: InstalledApp, portal, since: int, version: str):
    """The copy --install (or the desktop) started, once it has loaded the portal."""
    portal.wait_for("/", 60, since=since,
                    where=lambda r: (r.user_agent or "").endswith(f"CorvaneDesktop/{version}"))
    pids = wait_until(installed.processes, "the installed copy running")
    assert len(pids) == 1, pids
    return AppProcess(AdoptedProcess(pids[0]), launcher.env, launcher.artifacts, f"installed-{pids[0]}", [])


def xdg_snapshot(launcher) -> dict[str, str]:
    return {f"{name}/{k}": v for name, folder in (("home", launcher.home), ("data", launcher.data_home),
                                                   ("config", launcher.config_home))
            for k, v in tree(folder).items()}


def test_a_member_installs_a_release_signs_in_updates_and_uninstalls(launcher, portal, desk, build_dir, next_build,
                                                                      update_keys, tmp_path):
    release = make_release(build_dir, tmp_path / "release", portal, update_keys)
    # A desktop account as it usually is: ~/.local/share exists and the desktop keeps defaults.
    (launcher.home / ".local" / "share").mkdir(parents=True)
    (launcher.config_home / "mimeapps.list").write_text("[Default Applications]\ntext/html=browser.desktop\n")
    executable = unpack(release, launcher.home / "Downloads")
    before = xdg_snapshot(launcher)  # the download is the member's own
    prefix = launcher.home / ".local" / "opt" / "corvane-portal"
    installed = InstalledApp(prefix.parent.resolve(), prefix.resolve(), prefix.resolve() / "corvane-portal")
    current = version_of(build_dir)
    try:
        mark = portal.mark()
        done = as_member(launcher, str(executable), "--install")
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [f"installed Corvane Portal {current} in {prefix}"]
        app = adopt_installed(launcher, installed, portal, mark, current)
        item = desk.tray_item(app)

        desktop = launcher.data_home / "applications" / "corvane-portal.desktop"
        validate(desktop, launcher.data_home / "metainfo" / f"{IDENTIFIER}.metainfo.xml")
        query = as_member(launcher, "xdg-mime", "query", "default", "x-scheme-handler/corvane")
        assert query.stdout.strip() == "corvane-portal.desktop", query.stdout + query.stderr

        # The browser's hand-off reaches the installed copy through the desktop's default.
        mark = portal.mark()
        opened = as_member(launcher, "gio", "open", f"corvane://signin?t={TOKEN}")
        assert opened.returncode == 0, opened.stderr
        finish = portal.wait_for("/auth/desktop/finish", 30, since=mark)
        assert finish.raw_target == f"/auth/desktop/finish?t={TOKEN}"
        assert installed.processes() == [app.pid], "the link went to the running installed copy"

        # The installed copy updates itself in its new place.
        newer = make_release(next_build.executable.parent.parent, tmp_path / "next", portal, update_keys)
        portal.add_file(f"/download/{newer.name}", newer.read_bytes(), "application/gzip")
        portal.set_updates(200, json.loads((tmp_path / "next" / "updates.json").read_text()))
        mark = portal.mark()
        desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
        portal.wait_for(f"/download/{newer.name}", 30, since=mark)
        assert app.wait(60) == 0
        assert_folder_holds(installed, next_build)
        relaunched = relaunched_process(app, installed, portal, next_build.version, mark)
        launcher.screenshot("member-after-update")

        # What the app writes while it runs stays out of the comparison: its data folder.
        gone = as_member(launcher, str(prefix / "corvane-portal"), "--uninstall")
        assert gone.returncode == 0, gone.stderr
        assert relaunched.wait(20) == 0, "the running copy ends in order when it is uninstalled"
        assert not prefix.exists()
        after = xdg_snapshot(launcher)
        data_folder = f"data/{IDENTIFIER}"
        assert after.get(data_folder) == "dir", "the data folder is kept"
        # The spell checker's personal word lists are the member's, like the data folder.
        assert {k: v for k, v in after.items() if not k.startswith((data_folder, "config/enchant"))} == before
    finally:
        installed.stop_processes()


def test_installing_a_newer_release_over_a_running_copy_updates_it_in_place(launcher, portal, desk, build_dir,
                                                                            next_build, update_keys, tmp_path):
    first = unpack(make_release(build_dir, tmp_path / "one", portal, update_keys), tmp_path / "unpacked-one")
    second = unpack(make_release(next_build.executable.parent.parent, tmp_path / "two", portal, update_keys),
                    tmp_path / "unpacked-two")
    prefix = launcher.home / ".local" / "opt" / "corvane-portal"
    installed = InstalledApp(prefix.parent.resolve(), prefix.resolve(), prefix.resolve() / "corvane-portal")
    try:
        mark = portal.mark()
        assert as_member(launcher, str(first), "--install").returncode == 0
        old = adopt_installed(launcher, installed, portal, mark, version_of(build_dir))
        inode = prefix.stat().st_ino

        mark = portal.mark()
        done = as_member(launcher, str(second), "--install", "--no-start")
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [f"installed Corvane Portal {next_build.version} in {prefix}"]
        # The copy that ran the replaced files quit and came back from the new ones.
        assert old.wait(30) == 0
        new = adopt_installed(launcher, installed, portal, mark, next_build.version)
        assert new.pid != old.pid
        assert process_arguments(new.pid) == []
        assert_folder_holds(installed, next_build)
        assert prefix.stat().st_ino != inode, "swapped in as a new folder"
        assert (launcher.data_home / "applications" / "corvane-portal.desktop").is_file()
    finally:
        installed.stop_processes()
