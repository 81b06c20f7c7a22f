"""Another application on the desktop: its window (other_window.py, a plain GTK 4 window) opens
over the app's, and it asks the display for activation tokens as a dock or a browser does before
it starts a program.

    other = OtherApp(env, artifacts / "other.log").start()
    other.wait_active(True)
    token = other.activation_token(keyboard)   # after a key press in it, as after a user's click
    launcher.start(env={"XDG_ACTIVATION_TOKEN": token})
"""
from __future__ import annotations

import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

from support.host import end_group, ends_with_this_run

PROGRAM = Path(__file__).with_name("other_window.py")
TITLE = "Other application"


class OtherApp:
    def __init__(self, env: dict[str, str], log_path: Path, title: str = TITLE):
        self.env = env
        self.log_path = log_path
        self.title = title
        self.proc: subprocess.Popen | None = None
        self.active = False
        self._events: queue.Queue = queue.Queue()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def start(self, timeout: float = 60) -> "OtherApp":
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(ends_with_this_run([sys.executable, str(PROGRAM), self.title]), env=self.env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                                         start_new_session=True)
        threading.Thread(target=self._read, name="OtherApp", daemon=True).start()
        self._next(lambda e: e == "ready", timeout, "its window shown")
        return self

    def _read(self) -> None:
        for line in self.proc.stdout:
            self._events.put(line.rstrip("\n"))
        self._events.put(None)

    def _next(self, wanted, timeout: float, what: str) -> str:
        """The next event that wanted() accepts; the focus is tracked on the way."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            try:
                event = self._events.get(timeout=max(remaining, 0))
            except queue.Empty:
                raise TimeoutError(f"{self.title}: {what} not seen within {timeout:.0f} s") from None
            if event is None:
                raise AssertionError(f"{self.title} ended: " + self.log_path.read_text(errors="replace")[-2000:])
            if event.startswith("active "):
                self.active = event == "active yes"
            if wanted(event):
                return event

    def wait_active(self, active: bool, timeout: float = 30) -> None:
        """Until the window has (or has lost) the focus."""
        if self.active != active:
            self._next(lambda e: self.active == active, timeout, f"focus {'gained' if active else 'lost'}")

    def activation_token(self, keyboard, timeout: float = 30) -> str:
        """A token from the display, asked for right after a key press in the focused window."""
        self.wait_active(True, timeout)
        keyboard.press("shift")
        self._next(lambda e: e.startswith("key "), timeout, "the key press")
        self.proc.stdin.write("token\n")
        self.proc.stdin.flush()
        token = self._next(lambda e: e.startswith("token"), timeout, "an activation token")[len("token "):]
        if not token:
            raise AssertionError(f"{self.title}: the display gave no activation token")
        return token

    def stop(self) -> None:
        end_group(self.proc)
