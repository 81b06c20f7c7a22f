"""A throwaway system root for tests that install with the system's package manager: the
machine's own / under a copy-on-write overlay whose upper layer is a tmpfs, mounted in a mount
namespace of its own and entered with chroot. Whatever apt and dpkg write lands in that tmpfs
and goes with the namespace; the machine's files are never changed.

A holder process keeps the namespace alive; commands and apps enter it with nsenter and chroot
into the overlay. /proc, /sys and /dev are the machine's (bound in); /tmp and /run are fresh
tmpfs; the X socket folder and the folders given (the test's homes, its bus socket, the
release files) are bound in at their own paths, so both sides see the same files there.
"""
from __future__ import annotations

import hashlib
import os
import select
import shlex
import signal
import subprocess
import time
from pathlib import Path

from support.host import ends_with_this_run


class SystemRoot:
    def __init__(self, scratch: Path, shared: list[Path]):
        self.scratch = scratch  # a tmpfs is mounted here, inside the namespace only
        self.shared = [p.resolve() for p in shared]
        self.holder: subprocess.Popen | None = None

    @property
    def root_in_namespace(self) -> str:
        return str(self.scratch / "root")

    def start(self) -> "SystemRoot":
        self.scratch.mkdir(parents=True, exist_ok=True)
        binds = "".join(f'mkdir -p "$R"{shlex.quote(str(p))} && mount --bind {shlex.quote(str(p))} '
                        f'"$R"{shlex.quote(str(p))} && ' for p in self.shared)
        script = (
            'set -e; W="$0"; R="$W/root"; mount -t tmpfs -o mode=0755 tmpfs "$W"; '
            'mkdir "$W/upper" "$W/work" "$R"; '
            'mount -t overlay overlay -o "lowerdir=/,upperdir=$W/upper,workdir=$W/work" "$R"; '
            'for d in proc sys dev; do mount --rbind "/$d" "$R/$d"; done; '
            'mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"; mount -t tmpfs -o mode=0755 tmpfs "$R/run"; '
            'mkdir -p "$R/tmp/.X11-unix" && mount --bind /tmp/.X11-unix "$R/tmp/.X11-unix"; '
            + binds +
            'echo ready; exec sleep infinity')
        self.holder = subprocess.Popen(
            ends_with_this_run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                str(self.scratch)]),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        ready, _, _ = select.select([self.holder.stdout], [], [], 30)
        line = self.holder.stdout.readline().decode().strip() if ready else ""
        if line != "ready":
            self.holder.kill()
            self.holder.wait()
            raise RuntimeError(f"the throwaway root did not come up: {self.holder.stderr.read().decode()[-2000:]}")
        return self

    def _pid(self) -> int:
        """The process whose namespace is the root's: the holder's `sleep` (exec'd by sh)."""
        assert self.holder is not None and self.holder.poll() is None, "the throwaway root is not running"
        return self.holder.pid

    def command(self, *argv: str) -> list[str]:
        return ["nsenter", f"--mount=/proc/{self._pid()}/ns/mnt", "--", "chroot", self.root_in_namespace, *argv]

    def run(self, *argv: str, env: dict[str, str] | None = None, timeout: float = 120,
            check: bool = True) -> subprocess.CompletedProcess:
        """argv run as root inside the root, with a plain system environment unless env is given."""
        base = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                "DEBIAN_FRONTEND": "noninteractive"}
        done = subprocess.run(self.command(*argv), env=env or base, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL, cwd="/")
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} failed ({done.returncode}) in the throwaway root:\n"
                                 f"{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
        return done

    def path(self, inside: str) -> Path:
        """A path inside the root as this process reaches it (through the holder's root link)."""
        return Path(f"/proc/{self._pid()}/root{self.root_in_namespace}") / inside.lstrip("/")

    def processes(self, *executables: str) -> list[int]:
        """Pids of live processes in the root's namespace whose command line starts with one of
        the executables."""
        mine = os.stat(f"/proc/{self._pid()}/ns/mnt").st_ino
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == self._pid():
                continue
            try:
                if os.stat(f"/proc/{name}/ns/mnt").st_ino != mine:
                    continue
                argv0 = Path(f"/proc/{name}/cmdline").read_bytes().split(b"\0")[0].decode(errors="replace")
                state = Path(f"/proc/{name}/stat").read_text().rsplit(")", 1)[1].split()[0]
            except (OSError, IndexError):
                continue
            if argv0 in executables and state not in ("Z", "X"):
                found.append(int(name))
        return found

    def stop(self) -> None:
        """Ends every process left in the namespace, then the holder: the mounts go with it."""
        if self.holder is None:
            return
        if self.holder.poll() is None:
            mine = os.stat(f"/proc/{self.holder.pid}/ns/mnt").st_ino
            for sig in (signal.SIGTERM, signal.SIGKILL):
                left = []
                for name in os.listdir("/proc"):
                    if name.isdigit() and int(name) != self.holder.pid:
                        try:
                            if os.stat(f"/proc/{name}/ns/mnt").st_ino == mine:
                                os.kill(int(name), sig)
                                left.append(int(name))
                        except OSError:
                            pass
                deadline = time.monotonic() + 5
                while left and time.monotonic() < deadline:
                    left = [p for p in left if Path(f"/proc/{p}").exists() and not _zombie(p)]
                    time.sleep(0.05)
            self.holder.kill()
        self.holder.wait()
        self.holder = None


def _zombie(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (OSError, IndexError):
        return True


def tree_state(folder: Path) -> dict[str, tuple[int, str]]:
    """(inode, sha256) of every file under folder, by relative path; links and folders by kind."""
    state = {}
    for path in sorted(folder.rglob("*")):
        st = path.lstat()
        if path.is_symlink():
            state[str(path.relative_to(folder))] = (st.st_ino, "link:" + os.readlink(path))
        elif path.is_file():
            state[str(path.relative_to(folder))] = (st.st_ino, hashlib.sha256(path.read_bytes()).hexdigest())
        else:
            state[str(path.relative_to(folder))] = (st.st_ino, "dir")
    return state
