"""The installed desktop entry: validates, and GIO starts the given executable with a corvane: link."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402

from support.build import SOURCE_ROOT  # noqa: E402
from support.polling import wait_until  # noqa: E402

SCRIPT = SOURCE_ROOT / "scripts" / "install-desktop-entry"

# The characters the Exec quoting rules treat specially. "%" is left out here: GIO checks that
# the program exists before it undoes the "%%" escape, so it cannot start such a path at all.
AWKWARD_FOLDER = 'odd dir "q" \'s\' $HOME `x` \\back ~ & ; (y) <z> | * ? #'


def make_recorder(folder: Path, name: str) -> tuple[Path, Path]:
    """An executable that writes its arguments, NUL-separated, to a file beside it."""
    folder.mkdir(parents=True)
    record = folder.parent / "argv.bin"
    program = folder / name
    program.write_text(
        "#!/bin/sh\n"
        f"out='{record}'\n"
        'for a in "$@"; do printf "%s\\0" "$a"; done > "$out.tmp" && mv "$out.tmp" "$out"\n')
    program.chmod(0o755)
    return program, record


def install(executable: Path, data_dir: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), "--exec", str(executable),
                           "--data-dir", str(data_dir)], capture_output=True, text=True)


def wait_for_file(path: Path, timeout: float = 10.0) -> bytes:
    wait_until(path.exists, f"{path} written", timeout, 0.05)
    return path.read_bytes()


def test_entry_launches_awkward_executable_path_with_the_link(tmp_path):
    program, record = make_recorder(tmp_path / AWKWARD_FOLDER, "corvane portal")
    data_dir = tmp_path / "share"
    result = install(program, data_dir)
    assert result.returncode == 0, result.stderr

    entry = data_dir / "applications" / "corvane-portal.desktop"
    if shutil.which("desktop-file-validate"):
        check = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr

    info = Gio.DesktopAppInfo.new_from_filename(str(entry))
    assert info is not None
    assert info.get_name() == "Corvane Portal"
    assert info.get_string("Icon") == "corvane-portal"
    assert "x-scheme-handler/corvane" in info.get_supported_types()

    link = "corvane://signin?t=a%20b&x=$HOME"
    assert info.launch_uris([link], None)
    argv = wait_for_file(record).split(b"\0")[:-1]
    assert argv == [link.encode()]


def test_percent_in_the_path_is_written_as_a_literal_percent(tmp_path):
    program, _ = make_recorder(tmp_path / "100%", "corvane-portal")
    data_dir = tmp_path / "share"
    assert install(program, data_dir).returncode == 0
    text = (data_dir / "applications" / "corvane-portal.desktop").read_text()
    assert f"Exec={tmp_path}/100%%/corvane-portal %u\n" in text


def test_icons_land_in_hicolor_by_their_pixel_size(tmp_path):
    program, _ = make_recorder(tmp_path / "bin", "corvane-portal")
    data_dir = tmp_path / "share"
    assert install(program, data_dir).returncode == 0
    hicolor = data_dir / "icons" / "hicolor"
    installed = sorted(p.relative_to(hicolor).as_posix() for p in hicolor.rglob("*.png"))
    assert installed == ["128x128/apps/corvane-portal.png", "256x256/apps/corvane-portal.png",
                         "32x32/apps/corvane-portal.png"]
    assert (hicolor / "32x32/apps/corvane-portal.png").read_bytes() == \
        (SOURCE_ROOT / "icons" / "32x32.png").read_bytes()


def test_scheme_handler_cache_lists_the_entry(tmp_path):
    if not shutil.which("update-desktop-database"):
        pytest.fail("update-desktop-database is not installed: run scripts/install-deps")
    program, _ = make_recorder(tmp_path / "bin", "corvane-portal")
    data_dir = tmp_path / "share"
    assert install(program, data_dir).returncode == 0
    cache = (data_dir / "applications" / "mimeinfo.cache").read_text()
    assert "x-scheme-handler/corvane=corvane-portal.desktop;" in cache


def test_reinstall_moves_the_entry_to_the_new_executable(tmp_path):
    first, _ = make_recorder(tmp_path / "one", "corvane-portal")
    second, record = make_recorder(tmp_path / "two" / "inner", "corvane-portal")
    data_dir = tmp_path / "share"
    assert install(first, data_dir).returncode == 0
    assert install(second, data_dir).returncode == 0
    entry = data_dir / "applications" / "corvane-portal.desktop"
    info = Gio.DesktopAppInfo.new_from_filename(str(entry))
    assert info.get_executable() == str(second)
    leftovers = [p.name for p in entry.parent.iterdir() if p.name.startswith(".")]
    assert leftovers == []


@pytest.mark.parametrize("executable", ["relative/corvane-portal", "/nonexistent/corvane-portal"])
def test_refuses_an_executable_that_is_not_an_absolute_runnable_file(tmp_path, executable):
    data_dir = tmp_path / "share"
    result = subprocess.run([sys.executable, str(SCRIPT), "--exec", executable,
                             "--data-dir", str(data_dir)], capture_output=True, text=True)
    assert result.returncode != 0
    assert "--exec" in result.stderr
    assert not data_dir.exists()


def test_default_data_dir_follows_xdg_data_home(tmp_path):
    program, _ = make_recorder(tmp_path / "bin", "corvane-portal")
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "xdg"), HOME=str(tmp_path / "home"))
    result = subprocess.run([sys.executable, str(SCRIPT), "--exec", str(program)],
                            capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "xdg" / "applications" / "corvane-portal.desktop").is_file()
    assert not (tmp_path / "home").exists()
