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


# The roles WebKit gives a page's document.
DOCUMENT_ROLES = frozenset({"document web", "document frame"})


@dataclass(frozen=True)
class Focus:
    """The focused object and its ancestors, from its window down to it."""
    node: Node
    path: tuple[Node, ...]
    seq: int = 0  # the mark of the event that put the focus there

    @property
    def in_document(self) -> bool:
        """In a page: the document itself or an object inside it."""
        return any(n.role in DOCUMENT_ROLES for n in self.path)

    @property
    def document(self) -> str:
        """The name (the title) of the page it is in, or ""."""
        return next((n.name for n in self.path if n.role in DOCUMENT_ROLES), "")

    def __str__(self) -> str:
        return " > ".join(f"{n.role} {n.name!r}" for n in self.path) or str(self.node)


@dataclass(frozen=True)
class Event:
    """An AT-SPI event from the app: its type, its text (a new name or description), its source."""
    type: str
    detail: int
    data: str
    source: Node
    seq: int  # its mark: the events from here on are events(pid, seq)

    def __str__(self) -> str:
        return f"{self.type}({self.detail}) {self.data!r} on {self.source}"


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

    def focused(self, pid: int) -> list[Focus]:
        """The process's objects that have the focused state (one, when all is well)."""
        return [Focus(self._nodes([n])[0], tuple(self._nodes(n["path"]))) for n in self._ask(op="focused", pid=pid)]

    def focus(self, pid: int) -> Focus | None:
        """Where a screen reader's focus is, as it follows the events (the window activated
        last, then each object that says it gained the focus), if it is in the process pid."""
        found = self._ask(op="focus", pid=pid)
        return Focus(self._nodes([found])[0], tuple(self._nodes(found["path"])), found["seq"]) if found else None

    def events(self, pid: int, since: int = 0) -> tuple[list[Event], int]:
        """The process's events recorded since the mark since, and the next mark."""
        answer = self._ask(op="events", pid=pid, since=since)
        return [Event(e["type"], e["detail"], e.get("data", ""), self._nodes([e["source"]])[0], e["seq"]) for e in answer["events"]], \
            answer["next"]

    def mark(self) -> int:
        """A mark for events(): what comes after now."""
        return self._ask(op="events", pid=0, since=0)["next"]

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

    def wait_focus(self, pid: int, check: Callable[[Focus], bool], what: str, timeout: float = 30,
                   alive: Callable[[], None] | None = None) -> Focus:
        """The one focused object once check holds for it."""
        seen: list[list[Focus]] = [[]]
        errors: list[str] = []

        def holds():
            if alive is not None:
                alive()
            found = self._read_or_none(lambda: self.focused(pid), errors)
            if found is None:
                return None
            seen[0] = found
            return found[0] if len(found) == 1 and check(found[0]) else None

        return wait_until(holds, lambda: f"{what} (focused: {'; '.join(map(str, seen[0])) or 'nothing'}"
                                         f"{'; last error: ' + errors[0] if errors else ''})", timeout, 0.25)

    def wait_screen_reader_focus(self, pid: int, check: Callable[[Focus], bool], what: str, timeout: float = 30,
                                 alive: Callable[[], None] | None = None) -> Focus:
        """The screen reader's focus once it is in the process and check holds for it."""
        seen: list[Focus | None] = [None]
        errors: list[str] = []

        def holds():
            if alive is not None:
                alive()
            found = self._read_or_none(lambda: [self.focus(pid)], errors)
            if found is None:
                return None
            seen[0] = found[0]
            return found[0] if found[0] is not None and check(found[0]) else None

        return wait_until(holds, lambda: f"{what} (the screen reader is on: {seen[0] or 'another process'}"
                                         f"{'; last error: ' + errors[0] if errors else ''})", timeout, 0.25)

    def wait_events(self, pid: int, since: int, check: Callable[[list[Event]], bool], what: str,
                    timeout: float = 30) -> list[Event]:
        """The process's events since the mark since, once check holds for them."""
        seen: list[list[Event]] = [[]]

        def holds():
            seen[0] = self.events(pid, since)[0]
            return (seen[0],) if check(seen[0]) else None

        return wait_until(holds, lambda: f"{what} (events: {'; '.join(map(str, seen[0][-20:])) or 'none'})",
                          timeout, 0.25)[0]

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
