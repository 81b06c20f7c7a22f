"""What the self-update end-to-end tests share: the next version's build, an installed copy of
the app in an application folder of its own, signed release archives and manifests, and the
relaunched process, which the test did not start but adopts. The fixtures built on them are in
conftest.py.

The next version is a second build of the same sources configured with a higher
CORVANE_VERSION and the same certificate, origin and updater key. It is found through
CORVANE_NEXT_APP (its executable), else beside the build given with --build-dir: for
build/test, the same relative path under build/test-next (scripts/run-tests builds it there).
"""
from __future__ import annotations

import base64
import ctypes
import hashlib
import io
import os
import re
import signal
import subprocess
import tarfile
import time
from dataclasses import dataclass
from pathlib import Path

from support.polling import wait_until

NEXT_APP_VARIABLE = "CORVANE_NEXT_APP"
PLATFORM_KEY = "linux-x86_64-folder"
# The file beside the executable that makes its folder a bundle an update may replace.
BUNDLE_MARKER = "corvane-portal.bundle"
# Build settings both versions must share for the update to be accepted and to reach the portal.
SHARED_SETTINGS = ("CORVANE_UPDATER_PUBKEY", "CORVANE_PORTAL_ORIGIN", "CORVANE_DEV_TRUSTED_CERT",
                   "CORVANE_DEV_BUILD")


def version_key(text: str) -> tuple[int, ...]:
    m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", text)
    if not m:
        raise ValueError(f"not a plain major.minor.patch version: {text!r}")
    return tuple(int(p) for p in m.groups())


@dataclass(frozen=True)
class NextBuild:
    executable: Path
    version: str
    current_version: str


def build_dir_of(executable: Path) -> Path | None:
    for folder in executable.parents:
        if (folder / "CMakeCache.txt").is_file():
            return folder
    return None


# --------------------------------------------------------------------------- the installed app

@dataclass(frozen=True)
class FolderSnapshot:
    """What an update could change about the application folder."""
    inode: int
    entries: tuple[tuple[str, int, str], ...]  # (relative path, mode, sha256 of a file or "")

    @staticmethod
    def of(folder: Path) -> "FolderSnapshot":
        entries = []
        for path in sorted(folder.rglob("*")):
            st = path.lstat()
            digest = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else ""
            entries.append((str(path.relative_to(folder)), st.st_mode, digest))
        return FolderSnapshot(folder.stat().st_ino, tuple(entries))


@dataclass
class InstalledApp:
    """A copy of the app's bundle in an application folder of its own:
    <root>/corvane-portal/<executable> with the bundle marker beside it."""
    root: Path
    folder: Path
    executable: Path

    def siblings(self) -> list[str]:
        """Names beside the application folder (an installation's temporary folders live there)."""
        return sorted(p.name for p in self.root.iterdir() if p != self.folder)

    def processes(self) -> list[int]:
        """Pids of live processes running the folder's executable (an old process whose image
        was replaced is no longer among them: its executable link now points elsewhere)."""
        return processes_running(self.executable)

    def stop_processes(self, timeout: float = 5) -> None:
        """Ends every live process whose executable lies in this installation's root."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = [pid for pid in _live_pids() if _exe_of(pid, inside=self.root)]
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + timeout
            while pids and time.monotonic() < deadline:
                pids = [pid for pid in pids if _is_live(pid)]
                time.sleep(0.05)
            if not pids:
                return


def _live_pids() -> list[int]:
    return [int(n) for n in os.listdir("/proc") if n.isdigit() and _is_live(int(n))]


def _is_live(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:][:1] not in ("Z", "X")


def _exe_of(pid: int, inside: Path | None = None) -> str | None:
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None
    if inside is not None and not exe.startswith(str(inside) + os.sep):
        return None
    return exe


def processes_running(executable: Path) -> list[int]:
    return [pid for pid in _live_pids() if _exe_of(pid) == str(executable)]


def process_arguments(pid: int) -> list[str]:
    """The arguments after the program name."""
    raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    return [a.decode(errors="replace") for a in raw.split(b"\0")[:-1]][1:]


_PR_SET_CHILD_SUBREAPER = 36


def reap_orphans(on: bool) -> None:
    """Makes this process the reaper of its orphaned descendants, or stops it. While on, an app
    whose starter has ended (`--install`, the old version after a relaunch) becomes a child of
    the test, which can then read its exit status."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"prctl(PR_SET_CHILD_SUBREAPER) failed: {os.strerror(err)}")


def _parent_of(pid: int) -> int | None:
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    found = re.search(r"^PPid:\s*(\d+)$", status, re.MULTILINE)
    return int(found.group(1)) if found else None


class AdoptedProcess:
    """Stands in for a Popen for a process the test did not start (the installed or the
    relaunched app). It must have come to the test as an orphan (the adopts_orphans fixture), so
    its real exit status is read when it ends, as a Popen's is."""

    def __init__(self, pid: int):
        parent = _parent_of(pid)
        if parent != os.getpid():
            raise AssertionError(f"pid {pid} is a child of {parent}, not of the test: without the adopts_orphans "
                                 "fixture its exit status cannot be read")
        self.pid = pid
        self.returncode: int | None = None

    def poll(self) -> int | None:
        if self.returncode is None:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done == self.pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, timeout: float | None = None) -> int:
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            if deadline is not None and time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(f"pid {self.pid}", timeout)
            time.sleep(0.05)
        return self.returncode


# --------------------------------------------------------------------------- releases

def bundle_files(folder: Path) -> list[str]:
    """The files the bundle marker in folder lists (the executable among them)."""
    return [line[len("file="):] for line in (folder / BUNDLE_MARKER).read_text().splitlines()
            if line.startswith("file=")]


def bundle_archive(executable: Path, top_folder: str = "corvane-portal-release") -> bytes:
    """A gzip-compressed tar of the bundle holding `executable`, as a release publisher packs
    it: <top_folder>/, then the bundle marker and every file it lists."""
    folder = executable.parent
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        entry = tarfile.TarInfo(top_folder)
        entry.type, entry.mode, entry.mtime = tarfile.DIRTYPE, 0o755, int(time.time())
        tar.addfile(entry)
        for name in [BUNDLE_MARKER] + bundle_files(folder):
            path = folder / name
            data = path.read_bytes()
            info = tarfile.TarInfo(f"{top_folder}/{name}")
            info.size, info.mtime = len(data), int(time.time())
            info.mode = 0o755 if os.access(path, os.X_OK) else 0o644
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def signature_text(minisig: Path) -> str:
    """The manifest's `signature`: the whole .minisig file in base64."""
    return base64.b64encode(minisig.read_bytes()).decode()


def with_flipped_signature_byte(signature: str) -> str:
    """The same signature text with one byte of the Ed25519 signature over the data flipped,
    everything else (key id, comments, global signature) left as it was."""
    lines = base64.b64decode(signature).decode().split("\n")
    blob = bytearray(base64.b64decode(lines[1]))
    assert len(blob) == 74, "a minisign signature line holds 74 bytes"
    blob[10 + 17] ^= 0x01  # past the algorithm tag and key id
    lines[1] = base64.b64encode(bytes(blob)).decode()
    return base64.b64encode("\n".join(lines).encode()).decode()


def release_manifest(version: str, url: str, signature: str, platform_key: str = PLATFORM_KEY) -> dict:
    return {
        "version": version,
        "notes": "Bug fixes.",
        "pub_date": "2025-01-15T10:00:00Z",
        "platforms": {platform_key: {"url": url, "signature": signature}},
    }


@dataclass
class SignedRelease:
    version: str
    archive: bytes
    archive_path: str  # where the portal serves it
    signature: str

    def manifest(self, portal, signature: str | None = None, archive_path: str | None = None) -> dict:
        return release_manifest(self.version, portal.url(archive_path or self.archive_path),
                                self.signature if signature is None else signature)


# --------------------------------------------------------------------------- the app's side

CHECK_FOR_UPDATES = "Check for updates"
CHECK_FAILED = "Could not check for updates right now."
MANIFEST_PATH = "/download/updates.json"


def latest_version_text(version: str) -> str:
    return f"You have the latest version ({version})."


def start_installed(launcher, installed: InstalledApp, desk, portal, *args: str):
    """Starts the installed copy and waits for its tray icon and the portal's root page (and,
    unless started hidden, its window)."""
    launcher.app = installed.executable
    mark = portal.mark()
    app = launcher.start(*args)
    item = desk.tray_item(app)
    portal.wait_for_page("/", 30, since=mark)
    if "--hidden" not in args:
        app.wait_mapped(20)
    return app, item


def assert_folder_holds(installed: InstalledApp, next_build: NextBuild) -> None:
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


def relaunched_process(old_app, installed: InstalledApp, portal, version: str, since: int):
    """The new version's process, once it has reached the portal: it runs from the same place,
    and only one does. Not a child of the test, so it is adopted."""
    page = portal.wait_for("/", 30, since=since,
                           where=lambda r: (r.user_agent or "").endswith(f"CorvaneDesktop/{version}"))
    assert page.user_agent.endswith(f" CorvaneDesktop/{version}")
    pids = wait_until(installed.processes, "the relaunched process")
    assert len(pids) == 1, f"more than one process runs the new build: {pids}"
    return type(old_app)(AdoptedProcess(pids[0]), old_app.env, old_app.artifacts, old_app.name, [])
