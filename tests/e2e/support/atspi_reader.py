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
    {"op": "focused", "pid": 123}
        -> {"ok": [{"role": "link", "name": "Alerts", "states": [...],
                    "path": [{"role": "frame", ...}, ..., {"role": "document web", ...}]}]}
    {"op": "focus", "pid": 123}
        -> {"ok": {"role": "link", "name": "Alerts", ..., "path": [...]}}, or {"ok": null} when the
           screen reader's focus is elsewhere
    {"op": "events", "pid": 123, "since": 0}
        -> {"ok": {"next": 2, "events": [{"type": "object:property-change:accessible-description",
                   "data": "1 of 4", "source": {"role": "entry", ...}}]}}

The events are those a screen reader acts on, recorded from the reader's start: windows
activated, focus changes, notifications and alerts shown (which Orca speaks wherever it is), and
changes of names and descriptions (which Orca speaks for the object it is on). From them the reader keeps the focus as Orca follows it.

Errors come back as {"error": "..."}; the reader keeps serving. An "id" in a request comes back
in its answer.
"""
from __future__ import annotations

import json
import sys
from pathlib import Path

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# Enough for the window's widgets and a portal page; a runaway tree is cut off, not walked.
MAX_NODES = 4000
MAX_DEPTH = 40
# A window's process busy loading a page answers late on a loaded machine; a read that times
# out is tried again by the test.
CALL_TIMEOUT_MS = 15000
# What Orca listens to for the focus and for what changes on the focused object.
RECORDED_EVENTS = ("window:activate", "object:state-changed:focused", "object:state-changed:showing",
                   "object:property-change:accessible-name", "object:property-change:accessible-description")
# Of the objects that show, those Orca announces as they do.
ANNOUNCED_ROLES = ("notification", "alert")
# Kept at most; a test reads them as they come.
MAX_EVENTS = 5000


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


def ancestry(node) -> list[dict]:
    """node's ancestors from its window down to node itself, described."""
    chain = []
    while node is not None and len(chain) < MAX_DEPTH * 2:
        if node.get_role() == Atspi.Role.APPLICATION:
            break
        chain.append(describe(node))
        node = node.get_parent()
    return chain[::-1]


def focused(request: dict) -> list[dict]:
    """The objects with the focused state, as Orca looks for the focus in a window it comes to,
    each with its path from the window."""
    found = []
    for app in applications(request["pid"]):
        for node in walk(app):
            try:
                if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                    found.append(dict(describe(node), path=ancestry(node)))
            except Exception:  # a node that went away while we looked
                continue
    return found


recorded: list[dict] = []
# Where Orca's focus is: the window last activated, then the last object that said it gained the
# focus. Orca drops such an event when the object no longer has the focus as it reads it; read
# later here, the states could say otherwise, so every such event counts: stricter than Orca.
locus: dict = {}


def record(event) -> None:
    try:
        source = event.source
        if event.type.startswith("object:state-changed:showing") and source.get_role_name() not in ANNOUNCED_ROLES:
            return
        entry = {"type": event.type, "pid": source.get_process_id(), "detail": event.detail1,
                 "source": describe(source), "seq": len(recorded)}
        if isinstance(event.any_data, str):
            entry["data"] = event.any_data
        if event.type.startswith("window:activate"):
            locus.clear()
            locus.update(entry["source"], pid=entry["pid"], path=[entry["source"]], seq=entry["seq"])
        elif event.type.startswith("object:state-changed:focused") and event.detail1:
            locus.clear()
            locus.update(entry["source"], pid=entry["pid"], path=ancestry(source), seq=entry["seq"])
        if len(recorded) < MAX_EVENTS:
            recorded.append(entry)
    except Exception:  # a source gone before it was read
        pass


def focus(request: dict) -> dict | None:
    """The locus of focus, if it is in the process (or its web processes)."""
    return dict(locus) if locus and descends_from(locus["pid"], request["pid"]) else None


def descends_from(pid: int, ancestor: int) -> bool:
    """pid is ancestor or one of its descendants (the app's web processes)."""
    for _ in range(64):
        if pid == ancestor:
            return True
        if pid <= 1:
            return False
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            return False
        pid = int(stat.rsplit(")", 1)[1].split()[1])
    return False


def events(request: dict) -> dict:
    since = request.get("since", 0)
    return {"next": len(recorded),
            "events": [e for e in recorded[since:] if descends_from(e["pid"], request["pid"])]}


OPERATIONS = {"frames": frames, "find": find, "act": act, "focused": focused, "events": events, "focus": focus}


def serve(channel, _condition) -> bool:
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    request = {}
    try:
        request = json.loads(line)
        answer = {"ok": OPERATIONS[request["op"]](request)}
    except Exception as exc:  # told to the test, which decides
        answer = {"error": f"{type(exc).__name__}: {exc}"}
    answer["id"] = request.get("id")
    print(json.dumps(answer), flush=True)
    return True


loop = GLib.MainLoop()


def main() -> int:
    Atspi.init()
    Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)
    # The events come through the main loop, between the requests.
    listener = Atspi.EventListener.new(record)
    for kind in RECORDED_EVENTS:
        listener.register(kind)
    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, serve)
    print(json.dumps({"ok": "ready"}), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
