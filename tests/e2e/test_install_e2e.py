"""Installing on a desktop from a build: the thin scripts/install and scripts/uninstall (which
run the app's own --install and --uninstall) against private XDG folders, `cmake --install`
into a staging folder, the files they write validated with the desktop's own tools, and the
refusals of --install and scripts/make-release. A member's path from a release is in
test_member_install_e2e.py."""
from __future__ import annotations

import hashlib
import os
import re
import subprocess
from pathlib import Path

import pytest

from support.app import IDENTIFIER
from support.build import SOURCE_ROOT, read_cmake_cache, run_script
from support.updates import BUNDLE_MARKER, bundle_files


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
    (config / "autostart" / "corvane-portal.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nExec=\"{prefix / 'corvane-portal'}\" --hidden\nHidden=true\n")

    gone = run_script("uninstall", env=env)
    assert gone.returncode == 0, gone.stderr
    after = tree(home)
    data_folder = str((data / IDENTIFIER).relative_to(home))
    kept = {k: v for k, v in after.items() if k == data_folder or k.startswith(data_folder + "/")}
    assert kept and kept[data_folder] == "dir", "the data folder is kept"
    rest = {k: v for k, v in after.items() if k not in kept}
    assert rest == before, "everything the installer or the app wrote is gone"

    # With the installed copy gone there is nothing to remove: the build's copy says so in one
    # line and touches nothing, the data folder included.
    before_refusal = tree(home)
    refused = run_script("uninstall", "--remove-data", "--build-dir", str(build_dir), env=env)
    assert refused.returncode == 1
    assert refused.stderr.count("\n") == 1 and f"no Corvane Portal bundle in {prefix}" in refused.stderr, \
        refused.stderr
    assert tree(home) == before_refusal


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


@pytest.mark.parametrize("placeholder_of", ["CORVANE_UPDATER_PUBKEY", "CORVANE_APT_PUBKEY"])
def test_make_release_refuses_a_placeholder_key(build_dir, tmp_path, cmake_cache, placeholder_of):
    # A build folder like the one given, but configured with one key from CMakeLists.txt.
    fake = tmp_path / "build"
    (fake / "bundle").mkdir(parents=True)
    for name in ("corvane-portal", BUNDLE_MARKER):
        (fake / "bundle" / name).write_bytes((build_dir / "bundle" / name).read_bytes())
    (fake / "bundle" / "corvane-portal").chmod(0o755)
    settings = {name: cmake_cache[name] for name in ("CORVANE_UPDATER_PUBKEY", "CORVANE_APT_PUBKEY")}
    settings[placeholder_of] = re.search(placeholder_of + r'\s+"([^"]+)"',
                                         (SOURCE_ROOT / "CMakeLists.txt").read_text())[1]
    (fake / "CMakeCache.txt").write_text(
        "".join(f"{name}:STRING={value}\n" for name, value in settings.items())
        + f"CORVANE_VERSION:STRING={cmake_cache['CORVANE_VERSION']}\n")
    key = tmp_path / "any.key"
    subprocess.run(["minisign", "-G", "-W", "-p", str(tmp_path / "any.pub"), "-s", str(key)], check=True,
                   capture_output=True, stdin=subprocess.DEVNULL)
    result = run_script("make-release", "--build-dir", str(fake), "--key", str(key), "--apt-key", str(key),
                        "--base-url", "https://example.com/download/", "--out", str(tmp_path / "out"),
                        env=dict(os.environ))
    assert result.returncode == 1
    what = "updater key" if placeholder_of == "CORVANE_UPDATER_PUBKEY" else "apt repository key"
    assert f"placeholder {what}" in result.stderr
    assert not (tmp_path / "out").exists()


def test_make_release_refuses_an_apt_key_that_is_not_the_builds(build_dir, tmp_path, update_keys):
    # Another OpenPGP key than the one whose keyring the build carries: refused before anything
    # is written.
    subprocess.run([str(SOURCE_ROOT / "scripts" / "make-test-apt-key"), str(tmp_path / "other")], check=True,
                   capture_output=True)
    result = run_script("make-release", "--development-build", "--build-dir", str(build_dir), "--key",
                        str(update_keys.secret), "--apt-key", str(tmp_path / "other" / "apt.key"), "--base-url",
                        "https://example.com/download/", "--out", str(tmp_path / "out"), env=dict(os.environ))
    assert result.returncode == 1
    assert "is not the secret key of the build's CORVANE_APT_PUBKEY" in result.stderr, result.stderr
    assert not (tmp_path / "out").exists()
