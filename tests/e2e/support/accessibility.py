"""The desktop as assistive technology reads it: an AT-SPI client on a test's session bus.

The AT-SPI client library finds its bus once per process, and each test has a bus of its own,
so the reading happens in a helper process (atspi_reader.py) that lives as long as the test:

    reader = ScreenReader(env).start()
    frame = reader.wait_frame(app.pid, lambda f: f.active, "the window focused")
    assert frame.name == "Corvane Portal"
"""
from __future__ import annotations

import itertools
import json
import queue
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from support.host import end_group, ends_with_this_run
from support.polling import wait_until

READER = Path(__file__).with_name("atspi_reader.py")
ANSWER_TIMEOUT = 60


@dataclass(frozen=True)
class Node:
    """One accessible object: its role, name, states and (for text objects) its text."""
    role: str
    name: str
    states: frozenset[str]
    text: str = ""
    size: tuple[int, int] | None = None  # windows only

    @property
    def active(self) -> bool:
        return "active" in self.states

    @property
    def showing(self) -> bool:
        return "showing" in self.states

    @property
    def iconified(self) -> bool:
        return "iconified" in self.states

    def __str__(self) -> str:
        size = f" {self.size[0]}x{self.size[1]}" if self.size else ""
        return f"{self.role} {self.name!r}{size} [{', '.join(sorted(self.states))}]"


class ScreenReader:
    def __init__(self, env: dict[str, str], log_path: Path):
        self.env = env
        self.log_path = log_path
        self.proc: subprocess.Popen | None = None
        self._answers: queue.Queue = queue.Queue()
        self._ids = itertools.count(1)

    def start(self) -> "ScreenReader":
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(ends_with_this_run([sys.executable, str(READER)]), env=self.env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                                         start_new_session=True)
        threading.Thread(target=self._read, name="ScreenReader", daemon=True).start()
        self._answer()  # "ready"
        return self

    def _read(self) -> None:
        for line in self.proc.stdout:
            self._answers.put(line)
        self._answers.put(None)

    def _answer(self, request_id=None):
        """The answer to the request request_id; late answers to earlier requests are dropped."""
        deadline = time.monotonic() + ANSWER_TIMEOUT
        while True:
            try:
                line = self._answers.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                raise LookupError(f"the AT-SPI reader gave no answer within {ANSWER_TIMEOUT} s") from None
            if line is None:
                raise AssertionError("the AT-SPI reader ended: " + self.log_path.read_text(errors="replace")[-2000:])
            answer = json.loads(line)
            if answer.get("id") != request_id:
                continue
            if "error" in answer:
                raise LookupError(answer["error"])
            return answer["ok"]

    def _ask(self, **request):
        request["id"] = next(self._ids)
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self._answer(request["id"])

    def stop(self) -> None:
        end_group(self.proc)

    # ---- reading

    @staticmethod
    def _nodes(found: list[dict]) -> list[Node]:
        return [Node(n["role"], n["name"], frozenset(n["states"]), n.get("text", ""),
                     tuple(n["size"]) if "size" in n else None) for n in found]

    def frames(self, pid: int) -> list[Node]:
        """The top-level windows of the process pid (none while it is not registered)."""
        return self._nodes(self._ask(op="frames", pid=pid))

    def find(self, pid: int, *roles: str, showing: bool = True, name: str | None = None) -> list[Node]:
        """The objects of the given roles in the process pid's windows (its web pages included)."""
        request = {"op": "find", "pid": pid, "roles": list(roles), "showing": showing}
        if name is not None:
            request["name"] = name
        return self._nodes(self._ask(**request))

    def act(self, pid: int, role: str, name: str, action: str = "click") -> None:
        """Does an object's action, as a screen reader user would (say "click" on a button)."""
        self._ask(op="act", pid=pid, role=role, name=name, action=action)

    # ---- waiting

    def _read_or_none(self, read: Callable[[], list[Node]], errors: list[str]) -> list[Node] | None:
        """read()'s answer, or None when the reader could not get one this time (an app busy
        past the AT-SPI time-out, a window going away while it was read): waits try again."""
        try:
            return read()
        except LookupError as exc:
            errors[:] = [str(exc)]
            return None

    def wait_frame(self, pid: int, check: Callable[[Node], bool], what: str, timeout: float = 30,
                   alive: Callable[[], None] | None = None) -> Node:
        """The process's main window once check holds for it. The frames are read every few
        tenths of a second; alive() may raise to stop early (the app ended)."""
        seen: list[list[Node]] = [[]]
        errors: list[str] = []

        def holds():
            if alive is not None:
                alive()
            frames = self._read_or_none(lambda: self.frames(pid), errors)
            if frames is None:
                return None
            seen[0] = frames
            return next((f for f in frames if f.role == "frame" and check(f)), None)

        return wait_until(holds, lambda: f"{what} (windows read: {', '.join(map(str, seen[0])) or 'none'}"
                                         f"{'; last error: ' + errors[0] if errors else ''})", timeout, 0.25)

    def wait_find(self, pid: int, roles: tuple[str, ...], check: Callable[[list[Node]], bool], what: str,
                  timeout: float = 30) -> list[Node]:
        seen: list[list[Node]] = [[]]
        errors: list[str] = []

        def holds():
            found = self._read_or_none(lambda: self.find(pid, *roles), errors)
            if found is None:
                return None
            seen[0] = found
            return (found,) if check(found) else None

        return wait_until(holds, lambda: f"{what} (read: {', '.join(map(str, seen[0][:30])) or 'nothing'}"
                                         f"{'; last error: ' + errors[0] if errors else ''})", timeout, 0.5)[0]

    def wait_hidden(self, pid: int, what: str, timeout: float = 30, alive: Callable[[], None] | None = None) -> None:
        """Until no window of the process is on screen (a hidden window leaves the tree)."""
        seen: list[list[Node]] = [[]]
        errors: list[str] = []

        def hidden() -> bool:
            if alive is not None:
                alive()
            frames = self._read_or_none(lambda: self.frames(pid), errors)
            if frames is None:
                return False
            seen[0] = frames
            return not any(f.showing for f in frames)

        wait_until(hidden, lambda: f"{what} (windows read: {', '.join(map(str, seen[0]))})", timeout, 0.25)
