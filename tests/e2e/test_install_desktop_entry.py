"""The desktop entry `corvane-portal --install` writes: validates, and GIO starts the installed
executable with a corvane: link, wherever the bundle was put."""
import os
import shutil
import struct
import subprocess
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402

from support.build import SOURCE_ROOT  # noqa: E402
from support.polling import wait_until  # noqa: E402
from support.updates import BUNDLE_MARKER, bundle_files  # noqa: E402

# The characters the Exec quoting rules treat specially. "%" is left out here: GIO checks that
# the program exists before it undoes the "%%" escape, so it cannot start such a path at all.
AWKWARD_FOLDER = 'odd dir "q" \'s\' $HOME `x` \\back ~ & ; (y) <z> | * ? #'


def unpacked_copy(app_path: Path, folder: Path) -> Path:
    """The build's bundle as a member's unpacked release: the marker and every file it lists."""
    for name in [BUNDLE_MARKER] + bundle_files(app_path.parent):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(app_path.parent / name, folder / name)
    return folder / app_path.name


def install(executable: Path, prefix: Path, data_dir: Path, **extra_env: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, HOME=str(prefix.parent / "home"), XDG_DATA_HOME=str(data_dir),
               XDG_CONFIG_HOME=str(prefix.parent / "config"), **extra_env)
    return subprocess.run([str(executable), "--install", "--no-start", "--prefix", str(prefix)], env=env,
                          capture_output=True, text=True, timeout=120)


def make_recorder(program: Path, record: Path) -> Path:
    """Replaces the installed executable with one that writes its arguments, NUL-separated, to
    `record` (a plain path); the entry still names the same program."""
    program.write_text(
        "#!/bin/sh\n"
        f"out='{record}'\n"
        'for a in "$@"; do printf "%s\\0" "$a"; done > "$out.tmp" && mv "$out.tmp" "$out"\n')
    program.chmod(0o755)
    return record


def png_size(path: Path) -> tuple[int, int]:
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", path
    return struct.unpack(">II", header[16:24])


def test_entry_launches_awkward_executable_path_with_the_link(app_path, tmp_path):
    source = unpacked_copy(app_path, tmp_path / "unpacked")
    prefix = tmp_path / AWKWARD_FOLDER / "corvane portal"
    data_dir = tmp_path / "share"
    result = install(source, prefix, data_dir)
    assert result.returncode == 0, result.stderr

    entry = data_dir / "applications" / "corvane-portal.desktop"
    check = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr

    info = Gio.DesktopAppInfo.new_from_filename(str(entry))
    assert info is not None
    assert info.get_name() == "Corvane Portal"
    assert info.get_string("Icon") == "corvane-portal"
    assert "x-scheme-handler/corvane" in info.get_supported_types()

    record = make_recorder(prefix / "corvane-portal", tmp_path / "argv.bin")
    link = "corvane://signin?t=a%20b&x=$HOME"
    assert info.launch_uris([link], None)
    wait_until(record.exists, f"{record} written", 10, 0.05)
    assert record.read_bytes().split(b"\0")[:-1] == [link.encode()]


def test_a_path_with_a_percent_sign_is_refused_before_anything_is_written(app_path, tmp_path):
    # Exec would write it as "%%", and GIO looks for the program before it undoes that: such a
    # menu entry would never start. The install says so rather than leave one.
    source = unpacked_copy(app_path, tmp_path / "unpacked")
    prefix = tmp_path / "100%" / "corvane-portal"
    data_dir = tmp_path / "share"
    done = install(source, prefix, data_dir)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "holds a \"%\"" in done.stderr, done.stderr
    assert not prefix.exists()
    assert not (data_dir / "applications" / "corvane-portal.desktop").exists()


def test_icons_land_in_hicolor_by_their_pixel_size(app_path, tmp_path):
    source = unpacked_copy(app_path, tmp_path / "unpacked")
    data_dir = tmp_path / "share"
    assert install(source, tmp_path / "app", data_dir).returncode == 0
    hicolor = data_dir / "icons" / "hicolor"
    installed = sorted(p.relative_to(hicolor).as_posix() for p in hicolor.rglob("*.png"))
    assert installed == ["128x128/apps/corvane-portal.png", "256x256/apps/corvane-portal.png",
                         "32x32/apps/corvane-portal.png"]
    for name in installed:
        width, height = png_size(hicolor / name)
        assert name.startswith(f"{width}x{height}/"), name
    assert (hicolor / "32x32/apps/corvane-portal.png").read_bytes() == \
        (SOURCE_ROOT / "icons" / "32x32.png").read_bytes()


def test_an_existing_scheme_handler_cache_lists_the_entry(app_path, tmp_path):
    source = unpacked_copy(app_path, tmp_path / "unpacked")
    data_dir = tmp_path / "share"
    (data_dir / "applications").mkdir(parents=True)
    subprocess.run(["update-desktop-database", str(data_dir / "applications")], check=True)
    assert install(source, tmp_path / "app", data_dir).returncode == 0
    cache = (data_dir / "applications" / "mimeinfo.cache").read_text()
    assert "x-scheme-handler/corvane=corvane-portal.desktop;" in cache

    # Where there was no cache, none is made: the desktop reads the folder itself.
    other = tmp_path / "other-share"
    assert install(source, tmp_path / "app", other).returncode == 0
    assert not (other / "applications" / "mimeinfo.cache").exists()


def test_reinstall_moves_the_entry_to_the_new_executable(app_path, tmp_path):
    source = unpacked_copy(app_path, tmp_path / "unpacked")
    data_dir = tmp_path / "share"
    assert install(source, tmp_path / "one" / "corvane-portal", data_dir).returncode == 0
    second = tmp_path / "two" / "inner" / "corvane-portal"
    assert install(source, second, data_dir).returncode == 0
    entry = data_dir / "applications" / "corvane-portal.desktop"
    info = Gio.DesktopAppInfo.new_from_filename(str(entry))
    assert info.get_executable() == str(second / "corvane-portal")
    leftovers = [p.name for p in entry.parent.iterdir() if p.name.startswith(".")]
    assert leftovers == []


def test_refuses_an_unpacked_folder_that_misses_a_file(app_path, tmp_path):
    source = unpacked_copy(app_path, tmp_path / "unpacked")
    (source.parent / "libcorvane-shell-gtk.so").unlink()
    data_dir = tmp_path / "share"
    result = install(source, tmp_path / "app", data_dir)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [result.stderr.strip()] and "libcorvane-shell-gtk.so" in result.stderr
    assert not data_dir.exists()
    assert not (tmp_path / "app").exists()


def test_default_data_dir_follows_xdg_data_home(app_path, tmp_path):
    source = unpacked_copy(app_path, tmp_path / "unpacked")
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "xdg"), HOME=str(tmp_path / "home"))
    env.pop("XDG_CONFIG_HOME", None)
    result = subprocess.run([str(source), "--install", "--no-start", "--prefix", str(tmp_path / "app")], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "xdg" / "applications" / "corvane-portal.desktop").is_file()
    assert not (tmp_path / "home" / ".local").exists()
    assert (tmp_path / "home" / ".config" / "mimeapps.list").is_file()
