"""Helpers for the self-update end-to-end tests: the next version's build, an installed copy of
the app in an application folder of its own, signed release archives and manifests, and the
relaunched process, which is no child of the test.

The next version is a second build of the same sources configured with a higher
CORVANE_VERSION and the same certificate, origin and updater key. It is found through
CORVANE_NEXT_APP (its executable), else beside the build given with --build-dir: for
build/test, the same relative path under build/test-next (scripts/run-tests builds it there).
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import shutil
import signal
import subprocess
import tarfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

NEXT_APP_VARIABLE = "CORVANE_NEXT_APP"
PLATFORM_KEY = "linux-x86_64-folder"
# The file beside the executable that makes its folder a bundle an update may replace.
BUNDLE_MARKER = "corvane-portal.bundle"
# Build settings both versions must share for the update to be accepted and to reach the portal.
SHARED_SETTINGS = ("CORVANE_UPDATER_PUBKEY", "CORVANE_PORTAL_ORIGIN", "CORVANE_DEV_TRUSTED_CERT",
                   "CORVANE_DEV_BUILD")


def read_cmake_cache(build_dir: Path) -> dict[str, str]:
    values = {}
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        m = re.match(r"^([A-Za-z0-9_]+):[A-Z]+=(.*)$", line)
        if m:
            values[m.group(1)] = m.group(2)
    return values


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


def _build_dir_of(executable: Path) -> Path | None:
    for folder in executable.parents:
        if (folder / "CMakeCache.txt").is_file():
            return folder
    return None


@pytest.fixture(scope="session")
def next_build(app_path, build_dir, cmake_cache) -> NextBuild:
    """The next version's executable; fails (never skips) when it is missing or built differently."""
    configured = os.environ.get(NEXT_APP_VARIABLE)
    if configured:
        executable = Path(configured).resolve()
        origin = f"{NEXT_APP_VARIABLE}={configured}"
    else:
        executable = build_dir.parent / (build_dir.name + "-next") / app_path.relative_to(build_dir)
        origin = f"the folder beside --build-dir ({executable})"
    if not os.access(executable, os.X_OK) or not executable.is_file():
        pytest.fail(f"the update tests need the app built as the next version, looked for it in {origin}: "
                    f"no executable there. Configure a second build with -DCORVANE_VERSION=<higher> and "
                    f"the same certificate and updater key in {build_dir.name}-next and build its "
                    f"corvane-portal target (scripts/run-tests does), or set {NEXT_APP_VARIABLE}.")
    next_dir = _build_dir_of(executable)
    if next_dir is None:
        pytest.fail(f"{executable} lies in no CMake build folder: its build settings cannot be checked")
    next_cache = read_cmake_cache(next_dir)
    for name in SHARED_SETTINGS:
        if next_cache.get(name, "") != cmake_cache.get(name, ""):
            pytest.fail(f"the next version's build ({next_dir}) has another {name} than {build_dir}: "
                        f"{next_cache.get(name, '')!r} instead of {cmake_cache.get(name, '')!r}")
    current, upcoming = cmake_cache.get("CORVANE_VERSION", ""), next_cache.get("CORVANE_VERSION", "")
    try:
        newer = version_key(upcoming) > version_key(current)
    except ValueError as exc:
        pytest.fail(f"cannot compare the two builds' versions: {exc}")
    if not newer:
        pytest.fail(f"the next version's build ({next_dir}) is {upcoming}, not newer than {current}")
    return NextBuild(executable, upcoming, current)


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


def wait_until(check, what: str, timeout: float = 30):
    """check()'s first truthy value, polled; raises TimeoutError."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} not seen within {timeout:.0f} s")
        time.sleep(0.1)


def process_arguments(pid: int) -> list[str]:
    """The arguments after the program name."""
    raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    return [a.decode(errors="replace") for a in raw.split(b"\0")[:-1]][1:]


@pytest.fixture
def installed_app(app_path, tmp_path) -> InstalledApp:
    """The running build copied into an application folder; processes started from it are
    ended at the end of the test, the relaunched one included."""
    root = tmp_path / "apps"
    folder = root / "corvane-portal"
    folder.mkdir(parents=True)
    executable = folder / app_path.name
    for name in [BUNDLE_MARKER] + bundle_files(app_path.parent):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(app_path.parent / name, folder / name)
    installed = InstalledApp(root.resolve(), folder.resolve(), executable.resolve())
    yield installed
    installed.stop_processes()


class AdoptedProcess:
    """Stands in for a Popen for a process the test did not start (the relaunched app): it can
    be polled and waited for but not reaped, so a zombie counts as ended."""

    def __init__(self, pid: int):
        self.pid = pid
        self.returncode: int | None = None

    def poll(self) -> int | None:
        if self.returncode is None and not _is_live(self.pid):
            self.returncode = 0  # the real status belongs to whoever reaps it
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


@pytest.fixture
def next_release(next_build, update_keys, tmp_path) -> SignedRelease:
    """The next version packed and signed with the test key by minisign itself, the signature
    carrying the release's version as every release does."""
    archive = bundle_archive(next_build.executable, f"corvane-portal-{next_build.version}")
    path = tmp_path / f"corvane-portal-{next_build.version}.tar.gz"
    path.write_bytes(archive)
    minisig = update_keys.sign(path, f"version:{next_build.version}")
    return SignedRelease(next_build.version, archive, f"/download/{path.name}", signature_text(minisig))
