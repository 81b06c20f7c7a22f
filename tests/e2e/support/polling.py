"""One way to wait for something to become true."""
from __future__ import annotations

import time
from typing import Callable, TypeVar

T = TypeVar("T")


def wait_until(check: Callable[[], T], what: str | Callable[[], str] = "condition", timeout: float = 30,
               interval: float = 0.1) -> T:
    """check()'s first truthy value, polled every interval; raises TimeoutError naming what
    (a text, or a function giving it, so the message can tell what was seen last)."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            text = what() if callable(what) else what
            raise TimeoutError(f"{text} not reached within {timeout:.1f} s")
        time.sleep(interval)
