"""Runs a test's scripts inside a portal page shown by the real app, and reads the outcomes.

PageDriver serves a portal page whose script asks the test portal for the next snippet to run
(a long poll), runs it as the body of an async function and posts what it resolved or threw
back to the portal. Tests therefore call the page bridge exactly as the portal site would,
one call at a time, without restarting the app between cases:

    driver = PageDriver(portal)             # serves the driver page at "/"
    app = launcher.start("--hidden")        # the connecting page hands over to "/"
    driver.wait_ready()
    outcome = driver.call("attention", {"count": 3})
    assert outcome == Outcome("resolved", None, "null")

Inside a snippet, `e2e.within(promise, ms)` tells whether a promise settled in time, and
`e2e.sleep(ms)` waits.

PageInspector runs snippets in pages the portal does not serve (the local connecting page),
through WebKit's remote inspector: start the app with WEBKIT_INSPECTOR_HTTP_SERVER=host:port.
"""
from __future__ import annotations

import base64
import itertools
import json
import os
import re
import socket
import struct
import threading
import time
import urllib.request
from dataclasses import dataclass

from portal import Request, Response, TestPortal
from support.polling import wait_until

ROUTE_PREFIX = "/e2e-drive"
POLL_SECONDS = 1.0

_DRIVER_HTML = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>@TITLE@ · Corvane Community</title>
<style>
  body { margin: 0; background: #f5f3ee; color: #1f2933; font: 15px/1.5 system-ui, sans-serif; }
  header { background: #1d3b5a; color: #fff; padding: 14px 24px; font-size: 20px; font-weight: 600; }
  main { padding: 24px; }
  pre { background: #fff; border: 1px solid #cbd2d9; padding: 12px; white-space: pre-wrap; }
</style>
</head>
<body>
<header>Corvane Community</header>
<main>
<h2>@TITLE@</h2>
<pre id="log"></pre>
</main>
<script>
(function () {
  "use strict";
  const base = @PREFIX@;
  const AsyncFunction = (async function () {}).constructor;
  const log = document.getElementById("log");
  const pageId = Math.random().toString(36).slice(2);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // Whether promise settles within ms, and how.
  async function within(promise, ms) {
    const pending = {};
    const first = await Promise.race([
      Promise.resolve(promise).then((value) => ({ settled: true, status: "resolved", value: describe(value) }),
                                    (value) => ({ settled: true, status: "rejected", value: describe(value) })),
      sleep(ms).then(() => pending),
    ]);
    return first === pending ? { settled: false } : first;
  }
  window.e2e = Object.freeze({ within, sleep });

  function describe(value) {
    if (value instanceof Error) return { error: value.name, message: value.message };
    if (typeof Response === "function" && value instanceof Response) {
      return { response: value.status, outcome: value.headers.get("Corvane-Outcome") };
    }
    return value;
  }

  function kind(value) {
    return value === null ? "null" : Array.isArray(value) ? "array" : typeof value;
  }

  function encode(outcome) {
    try { return JSON.stringify(outcome); }
    catch (e) { return JSON.stringify({ status: outcome.status, value: String(outcome.value), kind: "unserialisable" }); }
  }

  async function post(path, body) {
    for (;;) {
      try {
        await fetch(base + path, { method: "POST", body, cache: "no-store",
                                   headers: { "Content-Type": "application/json" } });
        return;
      } catch (e) { await sleep(100); }
    }
  }

  async function loop() {
    await post("/hello?page=" + pageId, JSON.stringify({
      href: location.href, flag: window.__CORVANE__ === true,
    }));
    for (;;) {
      let job;
      try {
        const r = await fetch(base + "/next?page=" + pageId, { cache: "no-store" });
        if (r.status !== 200) continue;
        job = await r.json();
      } catch (e) { await sleep(100); continue; }
      let outcome;
      try {
        const value = await new AsyncFunction(job.code)();
        outcome = { status: "resolved", value: describe(value), kind: kind(value) };
      } catch (e) {
        outcome = { status: "rejected", value: describe(e), kind: kind(e) };
      }
      log.textContent += job.label + " -> " + outcome.status + " " + encode(outcome.value) + "\\n";
      await post("/result?id=" + job.id + "&page=" + pageId, encode(outcome));
    }
  }
  loop();
})();
</script>
</body>
</html>
"""


@dataclass(frozen=True)
class Outcome:
    status: str   # "resolved" or "rejected"
    value: object  # the JSON form of the value (Errors as {"error", "message"})
    kind: str     # "null", "string", "object", "array", "number", "boolean", "undefined"


class PageDriver:
    """Serves the driver page at `path` (with extra response headers, e.g. a CSP) and hands
    it snippets to run. One driver per page path; a page waiting for work gets the job."""

    _instances = itertools.count(1)

    def __init__(self, portal: TestPortal, path: str = "/", headers: dict[str, str] | None = None,
                 title: str = "Alerts", delay: float = 0.0):
        self.portal = portal
        self.path = path
        self._cond = threading.Condition()
        self._jobs: list[dict] = []
        self._results: dict[int, tuple[str, Outcome]] = {}
        self._pages: list[tuple[str, dict]] = []
        self._ids = itertools.count(1)
        # Routes of their own, so several driver pages can share one portal.
        self.prefix = f"{ROUTE_PREFIX}{next(PageDriver._instances)}"
        html = (_DRIVER_HTML.replace("@PREFIX@", json.dumps(self.prefix))
                .replace("@TITLE@", title))
        # delay: seconds the portal waits before serving the page (a slow navigation).
        portal.add_route(path, Response(200, html, headers=dict(headers or {}), delay=delay))
        portal.add_route(self.prefix + "/hello", self._hello)
        portal.add_route(self.prefix + "/next", self._next)
        portal.add_route(self.prefix + "/result", self._result)

    # ---- portal side (server threads)

    def _hello(self, req: Request) -> Response:
        with self._cond:
            self._pages.append((req.arg("page") or "", req.json()))
            self._cond.notify_all()
        return Response(204, b"", "")

    def _next(self, req: Request) -> Response:
        deadline = time.monotonic() + POLL_SECONDS
        with self._cond:
            while not self._jobs:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return Response(204, b"", "")
                self._cond.wait(remaining)
            job = self._jobs.pop(0)
        return Response(200, json.dumps(job), "application/json")

    def _result(self, req: Request) -> Response:
        data = req.json()
        outcome = Outcome(data.get("status", ""), data.get("value"), data.get("kind", "undefined"))
        with self._cond:
            self._results[int(req.arg("id") or 0)] = (req.arg("page") or "", outcome)
            self._cond.notify_all()
        return Response(204, b"", "")

    # ---- test side

    @property
    def pages(self) -> list[dict]:
        """What each loaded driver page reported: {"href", "flag"} (flag: window.__CORVANE__)."""
        with self._cond:
            return [info for _, info in self._pages]

    def wait_ready(self, timeout: float = 30, app=None) -> dict:
        """Waits for a driver page to load; returns what it reported. With app given, fails
        early if that process ends."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._pages:
                if app is not None and not app.alive:
                    raise AssertionError(f"{app} ended with {app.poll()}: {app.output()[1][-3000:]}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"the driver page at {self.path} did not load within {timeout:.0f} s")
                self._cond.wait(min(remaining, 0.2))
            return self._pages[-1][1]

    def run(self, code: str, timeout: float = 20, label: str | None = None) -> Outcome:
        """Runs code as the body of an async function in the page; returns its outcome."""
        with self._cond:
            job_id = next(self._ids)
            self._jobs.append({"id": job_id, "code": code, "label": label or code.strip().splitlines()[0][:80]})
            self._cond.notify_all()
            deadline = time.monotonic() + timeout
            while job_id not in self._results:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"the page did not finish {code!r} within {timeout:.0f} s")
                self._cond.wait(remaining)
            return self._results[job_id][1]

    def call(self, command: str, args: object = None, timeout: float = 20) -> Outcome:
        """corvane.core.invoke(command, args) in the page (args omitted when None)."""
        arg_text = "" if args is None else ", " + json.dumps(args)
        return self.run(f"return await corvane.core.invoke({json.dumps(command)}{arg_text});", timeout,
                        label=f"invoke {command} {json.dumps(args) if args is not None else ''}")


# --------------------------------------------------------------------------- web inspector

class WebSocket:
    """Just enough of a WebSocket client (RFC 6455) for the web inspector: text frames, masked
    from the client, fragments joined, pings answered."""

    def __init__(self, host: str, port: int, path: str, timeout: float = 10):
        self.sock = socket.create_connection((host, port), timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the inspector closed the connection during the handshake")
            head += chunk
        head, self._buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(f"the inspector refused the WebSocket: {head[:200]!r}")

    def close(self) -> None:
        self.sock.close()

    def _read(self, n: int) -> bytes:
        while len(self._buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the inspector closed the connection")
            self._buffer += chunk
        data, self._buffer = self._buffer[:n], self._buffer[n:]
        return data

    def _send_frame(self, opcode: int, payload: bytes) -> None:
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def send(self, text: str) -> None:
        self._send_frame(0x1, text.encode())

    def receive(self, timeout: float) -> str:
        self.sock.settimeout(timeout)
        parts = b""
        while True:
            first, second = self._read(2)
            opcode, n = first & 0x0F, second & 0x7F
            if n == 126:
                (n,) = struct.unpack(">H", self._read(2))
            elif n == 127:
                (n,) = struct.unpack(">Q", self._read(8))
            mask = self._read(4) if second & 0x80 else b""
            payload = self._read(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode == 0x8:
                raise ConnectionError("the inspector closed the WebSocket")
            if opcode in (0x0, 0x1, 0x2):
                parts += payload
                if first & 0x80:
                    return parts.decode()


class PageInspector:
    """Evaluates script in the page a web view shows, through WebKit's remote inspector (the
    app started with WEBKIT_INSPECTOR_HTTP_SERVER=host:port; development builds allow it).
    For pages the test portal does not serve, such as the local connecting page."""

    def __init__(self, host: str, port: int, timeout: float = 20):
        def page_socket() -> str | None:
            try:
                with urllib.request.urlopen(f"http://{host}:{port}/", timeout=5) as answer:
                    listing = answer.read().decode(errors="replace")
            except OSError:
                return None
            found = re.search(r"/socket/\d+/\d+/WebPage", listing)
            return found.group(0) if found else None

        socket_path = wait_until(page_socket, f"an inspectable web page at {host}:{port}", timeout, 0.2)
        self.ws = WebSocket(host, port, socket_path)
        self._ids = itertools.count(1)
        self._cond = threading.Condition()
        self._answers: dict[int, dict] = {}
        self._targets: list[str] = []  # page targets, the one showing the page last
        self._closed = False
        self._reader = threading.Thread(target=self._read_loop, name="inspector", daemon=True)
        self._reader.start()

    def close(self) -> None:
        with self._cond:
            self._closed = True
        self.ws.close()

    def _read_loop(self) -> None:
        while True:
            try:
                message = json.loads(self.ws.receive(None))
            except (OSError, ValueError, ConnectionError):
                with self._cond:
                    self._closed = True
                    self._cond.notify_all()
                return
            method, params = message.get("method"), message.get("params", {})
            with self._cond:
                if method == "Target.targetCreated" and params["targetInfo"].get("type") == "page":
                    if not params["targetInfo"].get("isProvisional"):
                        self._targets.append(params["targetInfo"]["targetId"])
                elif method == "Target.didCommitProvisionalTarget":
                    self._targets = [t for t in self._targets if t != params.get("oldTargetId")]
                    self._targets.append(params["newTargetId"])
                elif method == "Target.targetDestroyed":
                    self._targets = [t for t in self._targets if t != params.get("targetId")]
                elif method == "Target.dispatchMessageFromTarget":
                    inner = json.loads(params["message"])
                    if "id" in inner:
                        self._answers[inner["id"]] = inner
                self._cond.notify_all()

    def _target_command(self, method: str, params: dict, timeout: float) -> dict:
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._targets:
                if self._closed or not self._cond.wait(max(0.0, deadline - time.monotonic())):
                    raise TimeoutError("the inspector reported no page")
            target = self._targets[-1]
            inner_id = next(self._ids)
            outer_id = next(self._ids)
        inner = json.dumps({"id": inner_id, "method": method, "params": params})
        self.ws.send(json.dumps({"id": outer_id, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": target, "message": inner}}))
        with self._cond:
            while inner_id not in self._answers:
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    raise TimeoutError(f"no answer to {method} within {timeout:.0f} s")
                self._cond.wait(remaining)
            answer = self._answers.pop(inner_id)
        if "error" in answer:
            raise RuntimeError(f"{method} failed: {answer['error']}")
        return answer["result"]

    def evaluate(self, expression: str, timeout: float = 10):
        """The JSON value of a synchronous expression in the page."""
        result = self._target_command("Runtime.evaluate", {"expression": expression, "returnByValue": True}, timeout)
        if result.get("wasThrown"):
            raise RuntimeError(f"the page threw: {result['result']}")
        return result["result"].get("value")

    def wait_for_page(self, prefix: str, timeout: float = 20) -> str:
        """Waits until the page's address starts with prefix; returns the address."""
        last = [None]

        def shows() -> str | None:
            try:
                last[0] = self.evaluate("location.href", timeout=5)
            except (RuntimeError, TimeoutError):
                last[0] = None
            return last[0] if last[0] and last[0].startswith(prefix) else None

        return wait_until(shows, lambda: f"the web view showing {prefix}… (last: {last[0]})", timeout)

    def run(self, code: str, timeout: float = 20) -> Outcome:
        """Runs code as the body of an async function in the page, like PageDriver.run."""
        slot = json.dumps(f"__e2e_outcome_{next(self._ids)}")
        self.evaluate(
            f"""(function () {{
                  const kind = (v) => v === null ? "null" : Array.isArray(v) ? "array" : typeof v;
                  const describe = (v) => v instanceof Error ? {{ error: v.name, message: v.message }} : v;
                  (async function () {{ {code} }})().then(
                    (v) => {{ window[{slot}] = JSON.stringify({{ status: "resolved", value: describe(v), kind: kind(v) }}); }},
                    (e) => {{ window[{slot}] = JSON.stringify({{ status: "rejected", value: describe(e), kind: kind(e) }}); }});
                  return true;
                }})()""")
        text = wait_until(lambda: self.evaluate(f"window[{slot}] || null"), f"the page finishing {code!r}", timeout,
                          0.05)
        data = json.loads(text)
        return Outcome(data["status"], data.get("value"), data.get("kind", "undefined"))

