"""Installing on a desktop: a member's path (a release made by scripts/make-release, unpacked,
`--install`, signing in through a corvane: link, updating, `--uninstall`), the thin
scripts/install and scripts/uninstall against private XDG folders, `cmake --install` into a
staging folder, the files they write validated with the desktop's own tools, and the refusals
of `--install` and scripts/make-release."""
from __future__ import annotations

import hashlib
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from support.app import IDENTIFIER, AppProcess
from support.build import SOURCE_ROOT, read_cmake_cache, run_script
from support.host import private_tmp_command
from support.polling import wait_until
from support.updates import (
    BUNDLE_MARKER,
    CHECK_FOR_UPDATES,
    AdoptedProcess,
    InstalledApp,
    assert_folder_holds,
    bundle_files,
    process_arguments,
    relaunched_process,
)


def version_of(build_dir: Path) -> str:
    return read_cmake_cache(build_dir)["CORVANE_VERSION"]


def bundle_names(build_dir: Path) -> list[str]:
    """What a bundle of this build holds: its marker and the files the marker lists."""
    return sorted([BUNDLE_MARKER] + bundle_files(build_dir / "bundle"))


def files_in(folder: Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def tree(folder: Path) -> dict[str, str]:
    """Every path below folder with its kind and content digest."""
    out = {}
    for path in sorted(folder.rglob("*")):
        rel = str(path.relative_to(folder))
        if path.is_symlink():
            out[rel] = "link:" + os.readlink(path)
        elif path.is_dir():
            out[rel] = "dir"
        else:
            out[rel] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


@pytest.fixture
def user(tmp_path):
    """A user's home with the XDG folders in their usual places, some of them already in use."""
    home = tmp_path / "home"
    data, config = home / ".local" / "share", home / ".config"
    (data / "applications").mkdir(parents=True)
    (data / "applications" / "other.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/other;\n")
    config.mkdir(parents=True)
    (config / "mimeapps.list").write_text("[Default Applications]\nx-scheme-handler/other=other.desktop\n")
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(data), XDG_CONFIG_HOME=str(config))
    return home, data, config, env


def validate(desktop: Path, metainfo: Path) -> None:
    for command in (["desktop-file-validate", str(desktop)], ["appstreamcli", "validate", "--no-net", str(metainfo)]):
        result = subprocess.run(command, capture_output=True, text=True)
        assert result.returncode == 0, f"{command[0]}: {result.stdout}{result.stderr}"


def default_for_corvane_links(env: dict[str, str]) -> str | None:
    """The command line GIO runs for corvane: links in this user's session."""
    probe = ("import gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio; "
             "a = Gio.AppInfo.get_default_for_uri_scheme('corvane'); print(a.get_commandline() if a else '')")
    result = subprocess.run(["/usr/bin/python3", "-c", probe], env=env, capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip() or None


def test_install_then_uninstall_leaves_the_xdg_folders_as_they_were(user, build_dir, app_path):
    home, data, config, env = user
    before = tree(home)
    prefix = home / ".local" / "opt" / "corvane-portal"

    done = run_script("install", "--build-dir", str(build_dir), "--no-start", env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"installed Corvane Portal {version_of(build_dir)} in {prefix}"]
    assert files_in(prefix) == bundle_names(build_dir)
    assert (prefix / "corvane-portal").read_bytes() == app_path.read_bytes()
    version = subprocess.run([str(prefix / "corvane-portal"), "--version"], capture_output=True, text=True,
                             env={"PATH": "/usr/bin:/bin"}, timeout=20)
    assert version.returncode == 0
    assert version.stdout.startswith("Corvane Portal ") and version.stdout.endswith("\n")

    desktop = data / "applications" / "corvane-portal.desktop"
    metainfo = data / "metainfo" / f"{IDENTIFIER}.metainfo.xml"
    validate(desktop, metainfo)
    assert f"\nExec={prefix / 'corvane-portal'} %u\n" in desktop.read_text()
    for size in ("32x32", "128x128", "256x256"):
        assert (data / "icons" / "hicolor" / size / "apps" / "corvane-portal.png").is_file(), size
    assert default_for_corvane_links(env) == f"{prefix / 'corvane-portal'} %u"
    assert "x-scheme-handler/other=other.desktop" in (config / "mimeapps.list").read_text()

    # Installing again over its own bundle is an update in place.
    again = run_script("install", "--build-dir", str(build_dir), "--no-start", env=env)
    assert again.returncode == 0, again.stderr
    assert sorted(p.name for p in prefix.parent.iterdir()) == ["corvane-portal"]

    # What the app makes while it runs: the data folder and a start-at-login entry.
    (data / IDENTIFIER).mkdir()
    (data / IDENTIFIER / "window-state.json").write_text("{}")
    (config / "autostart").mkdir()
    (config / "autostart" / "corvane-portal.desktop").write_text("[Desktop Entry]\n")

    gone = run_script("uninstall", env=env)
    assert gone.returncode == 0, gone.stderr
    after = tree(home)
    data_folder = str((data / IDENTIFIER).relative_to(home))
    kept = {k: v for k, v in after.items() if k == data_folder or k.startswith(data_folder + "/")}
    assert kept and kept[data_folder] == "dir", "the data folder is kept"
    rest = {k: v for k, v in after.items() if k not in kept}
    assert rest == before, "everything the installer or the app wrote is gone"

    # With the installed copy gone, the build's copy does the removal.
    removed = run_script("uninstall", "--remove-data", "--build-dir", str(build_dir), env=env)
    assert removed.returncode == 0, removed.stderr
    assert not (data / IDENTIFIER).exists()


def test_install_never_touches_a_folder_that_is_not_its_bundle(user, build_dir):
    home, _, _, env = user
    cases = {
        "no marker": {"photo.jpg": b"jpg"},
        "a foreign file in the bundle": {BUNDLE_MARKER: None, "corvane-portal": None, "notes.txt": b"mine"},
    }
    for name, files in cases.items():
        prefix = home / name.replace(" ", "-")
        prefix.mkdir()
        for file, content in files.items():
            source = build_dir / "bundle" / file
            (prefix / file).write_bytes(content if content is not None else source.read_bytes())
        before = tree(prefix)
        done = run_script("install", "--build-dir", str(build_dir), "--prefix", str(prefix), "--no-start", env=env)
        assert done.returncode == 1, name
        assert len(done.stderr.strip().splitlines()) == 1, done.stderr
        assert tree(prefix) == before, name
        assert sorted(p.name for p in home.iterdir() if p.name.startswith(".")) == [".config", ".local"], \
            f"{name}: temporary folders left behind"
        removed = run_script("uninstall", "--prefix", str(prefix), "--build-dir", str(build_dir), env=env)
        if name == "no marker":
            assert removed.returncode == 1
            assert tree(prefix) == before, "uninstall touched a folder that is no bundle"
        else:
            assert removed.returncode == 0, removed.stderr
            assert "notes.txt" in removed.stderr
            assert tree(prefix) == {"notes.txt": before["notes.txt"]}, "only the bundle's own files go"


def test_cmake_install_lays_out_the_bundle_and_desktop_files(build_dir, tmp_path):
    stage = tmp_path / "stage"
    result = subprocess.run(["cmake", "--install", str(build_dir), "--prefix", "/opt/corvane test"],
                            env=dict(os.environ, DESTDIR=str(stage)), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    root = stage / "opt" / "corvane test"
    bundle = root / "lib" / "corvane-portal"
    assert files_in(bundle) == bundle_names(build_dir)
    assert os.access(bundle / "corvane-portal", os.X_OK)
    desktop = root / "share" / "applications" / "corvane-portal.desktop"
    validate(desktop, root / "share" / "metainfo" / f"{IDENTIFIER}.metainfo.xml")
    assert '\nExec="/opt/corvane test/lib/corvane-portal/corvane-portal" %u\n' in desktop.read_text()
    for size in ("32x32", "128x128", "256x256"):
        assert (root / "share" / "icons" / "hicolor" / size / "apps" / "corvane-portal.png").is_file(), size


def test_make_release_refuses_the_placeholder_key(build_dir, tmp_path, cmake_cache):
    # A build folder like the one given, but configured with the key from CMakeLists.txt.
    fake = tmp_path / "build"
    (fake / "bundle").mkdir(parents=True)
    for name in ("corvane-portal", BUNDLE_MARKER):
        (fake / "bundle" / name).write_bytes((build_dir / "bundle" / name).read_bytes())
    (fake / "bundle" / "corvane-portal").chmod(0o755)
    placeholder = re.search(r'set\(CORVANE_UPDATER_PUBKEY\s+"([^"]+)"', (SOURCE_ROOT / "CMakeLists.txt").read_text())[1]
    (fake / "CMakeCache.txt").write_text(
        f"CORVANE_UPDATER_PUBKEY:STRING={placeholder}\nCORVANE_VERSION:STRING={cmake_cache['CORVANE_VERSION']}\n")
    key = tmp_path / "any.key"
    subprocess.run(["minisign", "-G", "-W", "-p", str(tmp_path / "any.pub"), "-s", str(key)], check=True,
                   capture_output=True, stdin=subprocess.DEVNULL)
    result = run_script("make-release", "--build-dir", str(fake), "--key", str(key), "--base-url",
                        "https://example.com/download/", "--out", str(tmp_path / "out"), env=dict(os.environ))
    assert result.returncode == 1
    assert "placeholder" in result.stderr
    assert not (tmp_path / "out").exists()


# --------------------------------------------------------------------------- a member's path

TOKEN = "member-signin-token_0123456789.abc"


def make_release(build: Path, out: Path, portal, update_keys) -> Path:
    """scripts/make-release of a build, as the publisher runs it; returns the archive."""
    made = run_script("make-release", "--development-build", "--build-dir", str(build), "--key",
                      str(update_keys.secret), "--base-url", portal.url("/download/"), "--out", str(out),
                      env=dict(os.environ))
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
        relaunched.wait(20)
        assert not prefix.exists()
        after = xdg_snapshot(launcher)
        data_folder = f"data/{IDENTIFIER}"
        assert after.get(data_folder) == "dir", "the data folder is kept"
        assert {k: v for k, v in after.items() if not k.startswith(data_folder)} == before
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
        old.wait(30)
        new = adopt_installed(launcher, installed, portal, mark, next_build.version)
        assert new.pid != old.pid
        assert process_arguments(new.pid) == []
        assert_folder_holds(installed, next_build)
        assert prefix.stat().st_ino != inode, "swapped in as a new folder"
        assert (launcher.data_home / "applications" / "corvane-portal.desktop").is_file()
    finally:
        installed.stop_processes()
