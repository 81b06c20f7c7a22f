"""Reads a desktop session's windows the way a screen reader does, through AT-SPI.

Run as its own process with the session's environment (the AT-SPI client library finds its bus
once per process, and each test has a bus of its own). It answers one JSON request per line on
standard input with one JSON line on standard output:

    {"op": "frames", "pid": 123}
        -> {"ok": [{"role": "frame", "name": "Corvane Portal", "states": ["active", ...], "size": [w, h]}]}
    {"op": "find", "pid": 123, "roles": ["heading", "link"], "showing": true}
        -> {"ok": [{"role": "link", "name": "Alerts", "states": [...], "text": "..."}]}
    {"op": "act", "pid": 123, "role": "push button", "name": "Close", "action": "click"}
        -> {"ok": true}

Errors come back as {"error": "..."}; the reader keeps serving. An "id" in a request comes back
in its answer.
"""
from __future__ import annotations

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# Enough for the window's widgets and a portal page; a runaway tree is cut off, not walked.
MAX_NODES = 4000
MAX_DEPTH = 40
# A window's process busy loading a page answers late on a loaded machine; a read that times
# out is tried again by the test.
CALL_TIMEOUT_MS = 15000


def applications(pid: int):
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:  # an application that went away while we looked
            continue
        app.clear_cache()  # states and children as they are now, not as first read
        yield app


def describe(node) -> dict:
    states = [s.value_nick for s in node.get_state_set().get_states()]
    entry = {"role": node.get_role_name(), "name": node.get_name() or "", "states": states}
    if "Text" in node.get_interfaces():
        try:
            entry["text"] = Atspi.Text.get_text(node, 0, min(Atspi.Text.get_character_count(node), 2000))
        except Exception:
            pass
    return entry


def walk(root):
    """Every accessible below root (root first), depth first, across the web view's plug into
    the web process."""
    stack, seen = [(root, 0)], 0
    while stack and seen < MAX_NODES:
        node, depth = stack.pop()
        seen += 1
        yield node
        if depth >= MAX_DEPTH:
            continue
        try:
            count = node.get_child_count()
        except Exception:
            continue
        children = []
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except Exception:
                child = None
            if child is not None:
                children.append((child, depth + 1))
        stack.extend(reversed(children))


def frames(request: dict) -> list[dict]:
    found = []
    for app in applications(request["pid"]):
        for i in range(app.get_child_count()):
            child = app.get_child_at_index(i)
            if child is not None:
                entry = describe(child)
                try:
                    size = Atspi.Component.get_size(child)
                    entry["size"] = [size.x, size.y]
                except Exception:  # not every frame is a component
                    pass
                found.append(entry)
    return found


def matches(node, request: dict) -> bool:
    if node.get_role_name() not in request["roles"]:
        return False
    if "name" in request and (node.get_name() or "") != request["name"]:
        return False
    if request.get("showing") and not node.get_state_set().contains(Atspi.StateType.SHOWING):
        return False
    return True


def find(request: dict) -> list[dict]:
    found = []
    for app in applications(request["pid"]):
        for node in walk(app):
            try:
                if matches(node, request):
                    found.append(describe(node))
            except Exception:  # a node that went away while we looked
                continue
    return found


def act(request: dict) -> bool:
    request = dict(request, roles=[request["role"]])
    for app in applications(request["pid"]):
        for node in walk(app):
            try:
                if not matches(node, request):
                    continue
                if "Action" not in node.get_interfaces():
                    continue
                for i in range(Atspi.Action.get_n_actions(node)):
                    if Atspi.Action.get_action_name(node, i) == request["action"]:
                        return bool(Atspi.Action.do_action(node, i))
            except Exception:
                continue
    raise LookupError(f"no {request['role']} named {request.get('name')!r} with the action {request['action']!r}")


OPERATIONS = {"frames": frames, "find": find, "act": act}


def main() -> int:
    Atspi.init()
    Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)
    print(json.dumps({"ok": "ready"}), flush=True)
    for line in sys.stdin:
        request = {}
        try:
            request = json.loads(line)
            answer = {"ok": OPERATIONS[request["op"]](request)}
        except Exception as exc:  # told to the test, which decides
            answer = {"error": f"{type(exc).__name__}: {exc}"}
        answer["id"] = request.get("id")
        print(json.dumps(answer), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
