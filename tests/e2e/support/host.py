"""The machine side of a run: its own network namespace, Xvfb, the private /tmp each app gets,
and helper processes that never outlive the run."""
from __future__ import annotations

import ctypes
import fcntl
import os
import select
import shlex
import signal
import socket
import struct
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path


# --------------------------------------------------------------------------- private network

def enter_private_network() -> None:
    """Moves this process (and every thread and child it starts later) into a new network
    namespace with only loopback up, so the fixed port 8443 and the abstract X sockets of
    one test run never meet those of another run on the same machine. Needs root."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"unshare(CLONE_NEWNET) failed: {os.strerror(err)} (run as root)")
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, siocgifflags, ifr))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH14s", b"lo", flags | iff_up, b""))


# --------------------------------------------------------------------------- helper processes

def ends_with_this_run(argv: list[str]) -> list[str]:
    """argv, run so that the kernel sends it SIGTERM when the process that started it ends, even
    when that process is killed and no clean-up code runs: no helper outlives the test run."""
    return ["setpriv", "--pdeathsig", "TERM", "--", *argv]


def log_file(folder: Path, name: str):
    return open(folder / name, "wb")


def end_group(proc, timeout: float = 5) -> None:
    """Ends proc and its process group (a bus's activated services, an app's web processes):
    SIGTERM, SIGKILL after timeout, and SIGKILL to whatever of the group is left."""
    if proc is None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if proc.poll() is not None:
            break
        try:
            os.killpg(proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            continue
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def start_session_bus(socket_path: Path, log) -> tuple[subprocess.Popen, str]:
    """A private D-Bus session bus listening on socket_path; returns (dbus-daemon, its address).
    Raises RuntimeError when it does not come up."""
    proc = subprocess.Popen(ends_with_this_run(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                f"--address=unix:path={socket_path}", "--print-address=1"]),
                            stdout=subprocess.PIPE, stderr=log, start_new_session=True)
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    address = proc.stdout.readline().decode().strip() if ready else ""
    if not address.startswith("unix:path="):
        end_group(proc)
        raise RuntimeError("dbus-daemon did not start")
    return proc, address


# --------------------------------------------------------------------------- display

@dataclass
class Desktop:
    """The run's X display, and the folder of its logs."""
    display: str
    logs: Path


def start_xvfb(log, screen: str = "1920x1080x24", first: int | None = None) -> tuple[str, subprocess.Popen]:
    """Starts Xvfb on a display number nobody holds; returns (":N", process).

    Not -displayfd: in a private network namespace its probe finds every abstract socket free,
    picks :0 like every other run, and replaces their /tmp/.X11-unix/X0. An explicit number
    takes the lock file first, so a taken number fails cleanly and the next one is tried."""
    start = first if first is not None else 200 + os.getpid() % 600
    for number in range(start, start + 100):
        if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
            continue
        proc = subprocess.Popen(ends_with_this_run(["Xvfb", f":{number}", "-screen", "0", screen, "-nolisten",
                                                    "tcp", "-noreset"]),
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 20
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                owner = int(Path(f"/tmp/.X{number}-lock").read_text().strip())
            except (OSError, ValueError):
                owner = None
            if owner == proc.pid and os.path.exists(f"/tmp/.X11-unix/X{number}") and subprocess.run(
                    ["xdpyinfo", "-display", f":{number}"], capture_output=True).returncode == 0:
                return f":{number}", proc
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    raise RuntimeError("Xvfb could not start on any free display number")


# --------------------------------------------------------------------------- one run at a time

_HELD_LOCKS: list[int] = []


def hold_for_this_run(lock: Path) -> bool:
    """Takes an exclusive lock on the file lock (made if missing) until this process ends;
    False when another process holds it."""
    lock.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return False
    _HELD_LOCKS.append(fd)
    return True


# --------------------------------------------------------------------------- private /tmp

# Folders under /tmp that apps must still reach behind their private /tmp: the checkout, the
# app and the build folder, where they live there.
_KEPT_UNDER_TMP: list[str] = []


def keep_reachable(*folders: Path) -> None:
    tmp = Path("/tmp").resolve()
    under = sorted({f.resolve() for f in folders if f.resolve().is_relative_to(tmp) and f.resolve() != tmp})
    _KEPT_UNDER_TMP[:] = [str(f.relative_to(tmp)) for f in under
                          if not any(f != other and f.is_relative_to(other) for other in under)]


def private_tmp_command(priv_tmp: Path, program: str, *args: str) -> list[str]:
    """program run with priv_tmp bound over /tmp, in a new mount namespace. The X socket folder
    is carried over: the app itself reaches X over the abstract socket, but WebKit's sandboxed
    web process has no network namespace of ours and needs /tmp/.X11-unix. So are the folders
    given to keep_reachable."""
    script = 'mkdir -p "$0/.X11-unix" && mount --bind /tmp/.X11-unix "$0/.X11-unix" && '
    for folder in _KEPT_UNDER_TMP:
        quoted = shlex.quote(folder)
        script += f'mkdir -p "$0"/{quoted} && mount --bind /tmp/{quoted} "$0"/{quoted} && '
    script += 'mount --rbind "$0" /tmp && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, str(priv_tmp), program, *args]
