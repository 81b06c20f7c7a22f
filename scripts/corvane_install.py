"""Installing Corvane Portal for one user, and removing it again; used by scripts/install and
scripts/uninstall (and scripts/make-release reads bundles with it).

A bundle is a folder holding the marker `corvane-portal.bundle` (written by the build) and
exactly the files it lists. Only such a folder is ever replaced or removed; anything else at
the target is left alone and the run fails with one line saying why.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import errno
import importlib.machinery
import importlib.util
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
APP_ID = "com.marrowbycorvane.portal"
PACKAGE = "corvane-portal"
PRODUCT = "Corvane Portal"
MARKER = "corvane-portal.bundle"
DESKTOP_FILE = f"{PACKAGE}.desktop"
METAINFO_FILE = f"{APP_ID}.metainfo.xml"
SCHEME_TYPE = "x-scheme-handler/corvane"
# Icon files shipped and the hicolor size folder each goes to.
ICONS = {"32x32.png": "32x32", "128x128.png": "128x128", "128x128@2x.png": "256x256"}
# The folders an installation (ours or the app's updater) makes beside the bundle "<name>":
# ".<name>.update-XXXXXX" and ".<name>.previous-XXXXXX".
TEMP_INFIXES = (".update-", ".previous-")


class InstallError(Exception):
    """A refusal or failure; its text is the one line written to standard error."""


def _load_desktop_entry_helpers():
    path = ROOT / "scripts" / "install-desktop-entry"
    loader = importlib.machinery.SourceFileLoader("corvane_desktop_entry", str(path))
    module_spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


_entry = _load_desktop_entry_helpers()
quote_exec_argument = _entry.quote_exec_argument


# --------------------------------------------------------------------------- XDG folders

def _xdg(variable: str, default: Path) -> Path:
    value = os.environ.get(variable, "")
    # Relative values are invalid and must be ignored.
    return Path(value) if value and os.path.isabs(value) else default


def data_home() -> Path:
    return _xdg("XDG_DATA_HOME", Path.home() / ".local" / "share")


def config_home() -> Path:
    return _xdg("XDG_CONFIG_HOME", Path.home() / ".config")


def default_prefix() -> Path:
    return Path.home() / ".local" / "opt" / PACKAGE


# --------------------------------------------------------------------------- the marker

@dataclass
class Marker:
    app: str
    version: str
    executable: str
    files: list[str] = field(default_factory=list)


def _plain_relative(path: str) -> bool:
    parts = path.split("/")
    return bool(path) and not path.startswith("/") and all(p not in ("", ".", "..") for p in parts) \
        and "\0" not in path


def parse_marker(text: str) -> Marker:
    values: dict[str, str] = {}
    files: list[str] = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        if "=" not in line:
            raise InstallError(f"the bundle marker has a line without '=': {line!r}")
        key, value = line.split("=", 1)
        if key == "file":
            if not _plain_relative(value) or value in files or value == MARKER:
                raise InstallError(f"the bundle marker lists a bad file: {value!r}")
            files.append(value)
        elif key in ("app", "version", "executable"):
            if key in values or not value:
                raise InstallError(f"the bundle marker's `{key}` is missing or given twice")
            values[key] = value
    for key in ("app", "version", "executable"):
        if key not in values:
            raise InstallError(f"the bundle marker does not name the {key}")
    if values["executable"] not in files:
        raise InstallError("the bundle marker does not list its executable")
    return Marker(values["app"], values["version"], values["executable"], files)


def read_marker(folder: Path) -> Marker | None:
    """The folder's marker, or None when it has none. A marker that is a link or too large is
    no marker of ours."""
    path = folder / MARKER
    try:
        st = path.lstat()
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode) or st.st_size > 65536:
        raise InstallError(f"{path} is not a bundle marker")
    return parse_marker(path.read_text(encoding="utf-8"))


def unlisted_entries(folder: Path, marker: Marker) -> list[str]:
    """Entries of the folder that are neither the marker, a listed file nor a folder on the
    way to one."""
    listed = set(marker.files) | {MARKER}
    ways: set[str] = set()
    for f in marker.files:
        for parent in Path(f).parents:
            if str(parent) != ".":
                ways.add(str(parent))
    extra = []
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), folder)
            full = Path(dirpath) / name
            if rel in listed and full.is_file() and not full.is_symlink():
                continue
            if rel in ways and full.is_dir() and not full.is_symlink():
                continue
            extra.append(rel)
        dirnames[:] = [d for d in dirnames if os.path.relpath(os.path.join(dirpath, d), folder) in ways]
    return sorted(extra)


def check_bundle(folder: Path, marker: Marker) -> None:
    if marker.app != APP_ID:
        raise InstallError(f"{folder} is a bundle of another app ({marker.app})")
    for f in marker.files:
        path = folder / f
        if path.is_symlink() or not path.is_file():
            raise InstallError(f"the bundle in {folder} lacks its file {f}")
    exe = folder / marker.executable
    if not os.access(exe, os.X_OK):
        raise InstallError(f"{exe} is not executable")
    extra = unlisted_entries(folder, marker)
    if extra:
        raise InstallError(f"{folder} holds files that are not part of the bundle: {', '.join(extra[:5])}")


def reported_version(executable: Path) -> str:
    """What `<executable> --version` prints, when it exits 0 within 15 s."""
    try:
        result = subprocess.run([str(executable), "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=15)
    except (OSError, subprocess.TimeoutExpired) as exc:
        raise InstallError(f"{executable} --version did not run: {exc}") from None
    if result.returncode != 0:
        raise InstallError(f"{executable} --version failed with status {result.returncode}")
    return result.stdout.rstrip("\n")


def check_starts(folder: Path, marker: Marker) -> None:
    line = reported_version(folder / marker.executable)
    if line != f"{PRODUCT} {marker.version}":
        raise InstallError(f"{folder / marker.executable} reports itself as {line!r}, "
                           f"not {PRODUCT} {marker.version}")


def build_bundle(build_dir: Path) -> tuple[Path, Marker]:
    """The bundle folder a build laid out, checked."""
    folder = build_dir / "bundle"
    marker = read_marker(folder)
    if marker is None:
        raise InstallError(f"{folder} holds no {MARKER}: build the corvane-portal target in {build_dir} first")
    check_bundle(folder, marker)
    return folder, marker


# --------------------------------------------------------------------------- swapping folders

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def exchange(a: Path, b: Path) -> bool:
    """Swaps two paths in one step; False where the file system cannot."""
    renameat2 = getattr(_libc, "renameat2", None)
    if renameat2 is None:
        return False
    if renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(err, os.strerror(err), str(a))


def place_bundle(source: Path, marker: Marker, target: Path) -> None:
    """Copies the bundle at source to target: into a new folder beside the target, checked,
    then swapped in so that the target always names a complete bundle."""
    target = target.absolute()
    if target.exists() or target.is_symlink():
        if target.is_symlink() or not target.is_dir():
            raise InstallError(f"{target} exists and is not a folder; not touching it")
        current = read_marker(target)
        if current is None:
            if any(target.iterdir()):
                raise InstallError(f"{target} is not a {PRODUCT} bundle (no {MARKER}) and not empty; "
                                   f"not touching it")
        else:
            check_bundle(target, current)
    parent = target.parent
    parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=f".{target.name}{TEMP_INFIXES[0]}", dir=parent))
    try:
        for f in marker.files:
            dest = staging / f
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source / f, dest)
            executable = f == marker.executable or f.endswith(".so")
            os.chmod(dest, 0o755 if executable else 0o644)
        shutil.copyfile(source / MARKER, staging / MARKER)
        os.chmod(staging / MARKER, 0o644)
        os.chmod(staging, 0o755)
        check_bundle(staging, marker)
        check_starts(staging, marker)
        if not target.exists():
            os.rename(staging, target)
            return
        if not exchange(staging, target):
            aside = Path(tempfile.mkdtemp(prefix=f".{target.name}{TEMP_INFIXES[1]}", dir=parent))
            os.rename(target, aside / "current_app")
            try:
                os.rename(staging, target)
            except OSError:
                os.rename(aside / "current_app", target)
                raise
            shutil.rmtree(aside)
    finally:
        if staging.exists():
            shutil.rmtree(staging)


def remove_bundle(target: Path) -> list[str]:
    """Removes the bundle's own files and our temporary folders beside it; the folder itself
    only when nothing else is left in it. Returns what was kept."""
    marker = read_marker(target)
    if marker is None:
        raise InstallError(f"{target} is not a {PRODUCT} bundle (no {MARKER}); not touching it")
    if marker.app != APP_ID:
        raise InstallError(f"{target} is a bundle of another app ({marker.app}); not touching it")
    kept = unlisted_entries(target, marker)
    for f in marker.files:
        path = target / f
        if path.is_file() and not path.is_symlink():
            path.unlink()
    (target / MARKER).unlink()
    for f in marker.files:
        for parent in Path(f).parents:
            if str(parent) != ".":
                _remove_if_empty(target / parent)
    _remove_if_empty(target)
    for entry in target.parent.iterdir():
        for infix in TEMP_INFIXES:
            prefix = f".{target.name}{infix}"
            if entry.name.startswith(prefix) and len(entry.name) == len(prefix) + 6 \
                    and entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
    return kept


def _remove_if_empty(folder: Path) -> bool:
    try:
        folder.rmdir()
        return True
    except OSError:
        return False


def remove_empty_up_to(folder: Path, stop: Path) -> None:
    """Removes folder and its parents while they are empty, never stop itself."""
    folder, stop = folder.absolute(), stop.absolute()
    while folder != stop and stop in folder.parents:
        if not _remove_if_empty(folder):
            return
        folder = folder.parent


# --------------------------------------------------------------------------- desktop integration

def write_whole(target: Path, data: bytes, mode: int = 0o644) -> None:
    _entry.write_whole(target, data, mode)


def desktop_entry(executable: Path) -> str:
    return _entry.desktop_entry(str(executable))


def _run_quietly(command: list[str]) -> None:
    if shutil.which(command[0]) is None:
        return
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        print(f"warning: {command[0]} failed: {result.stderr.strip()}", file=sys.stderr)


def refresh_caches(data_dir: Path) -> None:
    """Keeps the desktop's caches in the user's folders current where they exist; none is
    made where there was none (the desktop reads the folders themselves), and a cache left
    with nothing to describe goes."""
    applications = data_dir / "applications"
    cache = applications / "mimeinfo.cache"
    if cache.is_file():
        if any(p.suffix == ".desktop" for p in applications.iterdir()):
            _run_quietly(["update-desktop-database", str(applications)])
        else:
            cache.unlink()
    hicolor = data_dir / "icons" / "hicolor"
    cache = hicolor / "icon-theme.cache"
    if cache.is_file():
        if any(p.is_file() and p != cache for p in hicolor.rglob("*")):
            _run_quietly(["gtk-update-icon-cache", "--quiet", "--force", "--ignore-theme-index", str(hicolor)])
        else:
            cache.unlink()


def set_default_handler(config_dir: Path, desktop_id: str | None) -> None:
    """Makes desktop_id the default for corvane: links in mimeapps.list, or (None) removes our
    default. Other lines are kept as they are; a file left with no entries is removed."""
    path = config_dir / "mimeapps.list"
    lines = path.read_text(encoding="utf-8").splitlines() if path.exists() else []
    out: list[str] = []
    section = None
    placed = False
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            if section == "[Default Applications]" and desktop_id and not placed:
                out.append(f"{SCHEME_TYPE}={desktop_id}")
                placed = True
            section = stripped
            out.append(line)
            continue
        if section == "[Default Applications]" and stripped.split("=", 1)[0].strip() == SCHEME_TYPE:
            value = stripped.split("=", 1)[1] if "=" in stripped else ""
            if desktop_id is None and value.split(";")[0] != DESKTOP_FILE:
                out.append(line)  # someone else's default: keep it
            continue
        out.append(line)
    if desktop_id and not placed:
        if section != "[Default Applications]":
            if "[Default Applications]" in (l.strip() for l in out):
                # The section exists earlier in the file: put the line right after its header.
                index = [l.strip() for l in out].index("[Default Applications]")
                out.insert(index + 1, f"{SCHEME_TYPE}={desktop_id}")
                placed = True
            else:
                out.append("[Default Applications]")
        if not placed:
            out.append(f"{SCHEME_TYPE}={desktop_id}")
    if not any(l.strip() and not l.strip().startswith(("[", "#")) for l in out):
        path.unlink(missing_ok=True)
        return
    write_whole(path, ("\n".join(out) + "\n").encode("utf-8"))


def install_desktop_files(executable: Path, data_dir: Path, config_dir: Path, metainfo: Path) -> None:
    write_whole(data_dir / "applications" / DESKTOP_FILE, desktop_entry(executable).encode("utf-8"))
    for icon, size in ICONS.items():
        write_whole(data_dir / "icons" / "hicolor" / size / "apps" / f"{PACKAGE}.png",
                    (ROOT / "icons" / icon).read_bytes())
    write_whole(data_dir / "metainfo" / METAINFO_FILE, metainfo.read_bytes())
    set_default_handler(config_dir, DESKTOP_FILE)
    refresh_caches(data_dir)


def remove_desktop_files(data_dir: Path, config_dir: Path) -> None:
    (data_dir / "applications" / DESKTOP_FILE).unlink(missing_ok=True)
    for size in ICONS.values():
        (data_dir / "icons" / "hicolor" / size / "apps" / f"{PACKAGE}.png").unlink(missing_ok=True)
    (data_dir / "metainfo" / METAINFO_FILE).unlink(missing_ok=True)
    (config_dir / "autostart" / DESKTOP_FILE).unlink(missing_ok=True)
    set_default_handler(config_dir, None)
    refresh_caches(data_dir)
    for folder in [data_dir / "applications", data_dir / "metainfo"] + \
            [data_dir / "icons" / "hicolor" / size / "apps" for size in ICONS.values()]:
        remove_empty_up_to(folder, data_dir)
    remove_empty_up_to(config_dir / "autostart", config_dir)
