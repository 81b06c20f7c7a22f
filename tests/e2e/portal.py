"""A local HTTPS stand-in for the community portal, for end-to-end tests and demos.

Python standard library only. It listens on 127.0.0.1 and ::1 (WebKit may try
either address for "localhost"), records every request, and lets a test change
what the health check, the update endpoint and any added route answer.

    portal = TestPortal(cert="build/dev-cert/cert.pem", key="build/dev-cert/key.pem")
    portal.start()
    req = portal.wait_for("/", timeout=20)
    portal.stop()
"""
from __future__ import annotations

import argparse
import errno
import html
import json
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable, Iterable

DEFAULT_PORT = 8443
DEFAULT_HOSTS = ("127.0.0.1", "::1")


# --------------------------------------------------------------------------- certificates

def ensure_cert(folder: str | os.PathLike, host: str = "localhost") -> tuple[Path, Path]:
    """Returns (cert.pem, key.pem) in folder, creating a self-signed pair for host once.

    An existing pair is kept: builds embed the certificate, so replacing it would
    silently break every build configured with the old one.
    """
    folder = Path(folder)
    cert, key = folder / "cert.pem", folder / "key.pem"
    if cert.is_file() and key.is_file():
        return cert, key
    folder.mkdir(parents=True, exist_ok=True)
    tmp_cert, tmp_key = folder / f".cert.{os.getpid()}.pem", folder / f".key.{os.getpid()}.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "3650", "-subj", f"/CN={host}",
         "-addext", f"subjectAltName=DNS:{host}",
         "-addext", "extendedKeyUsage=serverAuth",
         "-keyout", str(tmp_key), "-out", str(tmp_cert)],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.chmod(tmp_key, 0o600)
    os.replace(tmp_key, key)
    os.replace(tmp_cert, cert)
    return cert, key


# --------------------------------------------------------------------------- records and answers

class Headers:
    """Case-insensitive view of request headers that keeps their order and repeats."""

    def __init__(self, items: Iterable[tuple[str, str]]):
        self.items = list(items)

    def get(self, name: str, default: str | None = None) -> str | None:
        for k, v in self.items:
            if k.lower() == name.lower():
                return v
        return default

    def __getitem__(self, name: str) -> str:
        value = self.get(name)
        if value is None:
            raise KeyError(name)
        return value

    def __contains__(self, name: str) -> bool:
        return self.get(name) is not None

    def __repr__(self) -> str:
        return f"Headers({self.items!r})"


@dataclass
class Request:
    method: str
    path: str
    query: dict[str, list[str]]
    raw_target: str
    headers: Headers
    body: bytes
    time: float  # time.monotonic() when the request line had been read
    client: str
    index: int = 0
    client_port: int = 0  # the connection's source port: tells which requests shared one
    answered: float = 0.0  # time.monotonic() when the answer had been written (0: not answered)

    @property
    def user_agent(self) -> str | None:
        return self.headers.get("User-Agent")

    def arg(self, name: str, default: str | None = None) -> str | None:
        values = self.query.get(name)
        return values[0] if values else default

    def json(self):
        return json.loads(self.body)


@dataclass
class Response:
    status: int = 200
    body: bytes | str = b""
    content_type: str = "text/html; charset=utf-8"
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0       # seconds to wait before answering
    drop_after_headers: bool = False  # send the headers and part of the body, then cut the connection
    # Instead of body: chunks sent one after the other with no Content-Length, the connection
    # closed at the end (or when the client goes away).
    stream: Callable[[], Iterable[bytes]] | None = None
    close_without_answer: bool = False  # cut the connection before any answer: a network failure


Handler = Callable[[Request], Response]


@dataclass
class Health:
    status: int = 200
    delay: float = 0.0
    fail: bool = False  # cut every check's connection without an answer
    checks: int | None = None  # answer only this many checks so; a plain 200 after them


# --------------------------------------------------------------------------- pages

# The page and header colours, which the tests look for on screen (tests/e2e/support/screen.py).
PAGE_BACKGROUND = "#f5f3ee"
HEADER_BACKGROUND = "#1d3b5a"

_BASE_STYLE = """
  :root { color-scheme: light; }
  body { margin: 0; background: PAGE_BACKGROUND; color: #1f2933; font: 15px/1.5 system-ui, sans-serif; }
  header { background: HEADER_BACKGROUND; color: #fff; padding: 14px 24px; display: flex; gap: 24px; align-items: center; }
  header h1 { font-size: 20px; margin: 0; flex: 1; }
  header a { color: #ffd98a; text-decoration: none; font-weight: 600; }
  main { padding: 24px; display: grid; gap: 16px; max-width: 880px; }
  .card { background: #fff; border-left: 6px solid #c0392b; border-radius: 6px; padding: 12px 16px;
          box-shadow: 0 1px 3px rgba(0,0,0,.12); }
  .card.info { border-left-color: #2e86c1; }
  .card h2 { margin: 0 0 4px; font-size: 16px; }
  .card p { margin: 0; color: #52606d; }
  .block { display: block; padding: 14px 18px; margin: 6px 0; background: #fff; border: 1px solid #cbd2d9;
           border-radius: 6px; color: #1d3b5a; font-weight: 600; text-decoration: none; cursor: pointer;
           width: 420px; text-align: left; font-size: 15px; }
  iframe { width: 420px; height: 90px; border: 1px dashed #9aa5b1; }
  #outcome { font-family: monospace; }
""".replace("PAGE_BACKGROUND", PAGE_BACKGROUND).replace("HEADER_BACKGROUND", HEADER_BACKGROUND)

# Every portal page reports its load, its history length and where its marked elements are,
# so tests can tell which page a window shows and click things by position.
_BEACON_SCRIPT = """
<script>
addEventListener("load", () => {
  const rects = {};
  for (const el of document.querySelectorAll("[data-e2e]")) {
    const r = el.getBoundingClientRect();
    rects[el.dataset.e2e] = [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  }
  const q = new URLSearchParams({ page: location.pathname, event: "load", history: String(history.length),
                                  rects: JSON.stringify(rects) });
  fetch("/beacon?" + q.toString(), { cache: "no-store" }).catch(() => {});
});
</script>
"""


def _page(title: str, body: str, extra_head: str = "") -> bytes:
    return f"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)} · Corvane Community</title>
<style>{_BASE_STYLE}</style>
{extra_head}
</head>
<body>
<header>
  <h1>Corvane Community</h1>
  <a href="/" data-e2e="nav-home">Home</a>
  <a href="/notifications" data-e2e="nav-alerts">Alerts</a>
  <a href="/cases/new" data-e2e="nav-report">New report</a>
</header>
<main>
{body}
</main>
{_BEACON_SCRIPT}
</body>
</html>
""".encode()


ROOT_PAGE = _page("Home", """
<section class="card"><h2>Water main repair on Harbour Street</h2>
  <p>Crews are on site until Friday; expect low pressure between 9:00 and 15:00.</p></section>
<section class="card"><h2>Storm warning for the northern districts</h2>
  <p>Secure loose items and keep drains clear tonight.</p></section>
<section class="card info"><h2>Community meeting, Thursday 19:00</h2>
  <p>Agenda: the new cycle path and the spring clean-up. All members welcome.</p></section>
<p><a href="/notifications" data-e2e="all-alerts">All alerts</a> ·
   <a href="/cases/new" data-e2e="new-report">Report a problem</a> ·
   <a href="/links" data-e2e="links">Useful links</a></p>
""")

NOTIFICATIONS_PAGE = _page("Alerts", """
<h2>Your alerts</h2>
<section class="card"><h2>Storm warning for the northern districts</h2><p>Issued today at 07:40.</p></section>
<section class="card info"><h2>Your report #1042 was answered</h2><p>The street light is scheduled for repair.</p></section>
""")

NEW_CASE_PAGE = _page("New report", """
<h2>Report a problem</h2>
<form method="post" action="/cases" data-e2e="case-form">
  <p><label>What happened?<br><textarea name="text" rows="4" cols="50"></textarea></label></p>
  <p><button class="block" type="submit" data-e2e="submit">Send report</button></p>
</form>
""")

SIGNIN_BEGIN_PAGE = _page("Sign in", """
<h2>Sign in to the desktop app</h2>
<p>Continue in your browser to sign in. You will be sent back to Corvane Portal afterwards.</p>
""")

LINKS_PAGE = _page("Links", """
<h2>Useful links</h2>
<a class="block" data-e2e="external" href="https://www.example.org/community-guidelines">Community guidelines (external site)</a>
<a class="block" data-e2e="external-blank" target="_blank" href="https://www.example.org/press">Press releases (new window)</a>
<a class="block" data-e2e="mailto" href="mailto:help@example.org?subject=Portal%20question">Write to the help desk</a>
<a class="block" data-e2e="signin" href="/auth/desktop/begin">Sign in with your browser</a>
<a class="block" data-e2e="portal-blank" target="_blank" href="/notifications">Alerts (new window)</a>
<button class="block" data-e2e="window-open" onclick="window.open('/cases/new', 'report')">Open a report form (window.open)</button>
<a class="block" data-e2e="report-pdf" href="/files/report.pdf">Annual report (PDF)</a>
<a class="block" data-e2e="broken-file" href="/files/broken">Broken download</a>
<iframe data-e2e="frame" src="https://www.example.com/embed/map" title="Map from another site"></iframe>
""")

# Calls a page command through the application's bridge. The call is read from the query
# string so tests decide the function, the command and its arguments:
#   call     dotted name of the invoke function (default corvane.core.invoke)
#   command  command name (default attention)
#   args     JSON arguments (default {"count":3,"note":{"title":"New alert","body":"..."}})
#   delay    milliseconds to wait before calling (default 0)
#   repeat   how many calls to make, one after the other (default 1)
# Each outcome is reported to /attention/result as status=resolved|rejected|missing and value.
_CALL_SCRIPT = """
<script>
(function () {
  const q = new URLSearchParams(location.search);
  const call = q.get("call") || "corvane.core.invoke";
  const command = q.get("command") || "attention";
  let args = { count: 3, note: { title: "New alert", body: "Storm warning for the northern districts" } };
  if (q.has("args")) { try { args = JSON.parse(q.get("args")); } catch (e) { args = q.get("args"); } }
  const delay = Number(q.get("delay") || 0);
  const repeat = Number(q.get("repeat") || 1);
  const out = document.getElementById("outcome");
  function report(status, value) {
    let text;
    try { text = JSON.stringify(value === undefined ? null : value); } catch (e) { text = String(value); }
    out.textContent += status + " " + text + "\\n";
    const p = new URLSearchParams({ status, value: text, command });
    return fetch("/attention/result?" + p.toString(), { cache: "no-store" }).catch(() => {});
  }
  function resolve(name) {
    let target = window;
    for (const part of name.split(".")) { if (target == null) return undefined; target = target[part]; }
    return target;
  }
  async function run() {
    for (let i = 0; i < repeat; i++) {
      const fn = resolve(call);
      if (typeof fn !== "function") { await report("missing", call); continue; }
      try { await report("resolved", await fn(command, args)); }
      catch (e) { await report("rejected", e instanceof Error ? e.message : e); }
    }
  }
  setTimeout(run, delay);
})();
</script>
"""

ATTENTION_BODY = """
<h2>Unread alerts</h2>
<p>This page tells the desktop app how many alerts are unread.</p>
<pre id="outcome" data-e2e="outcome"></pre>
""" + _CALL_SCRIPT

# A page that behaves like a portal page left open all day: a clock ticking every second, a
# spinner (a CSS animation), and a call to `attention` every 30 s with a rising count.
#   attention=0  leave the call out (for a browser beside the app)
#   every=MS     the period of the call (default: the page's own, 30000 unless served otherwise)
# It reports to /live/report, each report with the page's own random id: its start; then each
# period what it saw since the last report (the period's number, the call's outcome, the
# clock's ticks, the spinner's turns, the milliseconds that really passed); and each
# visibility change at once. Every report carries the page's visibility.
_LIVE_SCRIPT = """
<script>
(function () {
  const q = new URLSearchParams(location.search);
  const calls = q.get("attention") !== "0";
  const every = Number(q.get("every") || EVERY_MS);
  const clock = document.getElementById("clock");
  const id = Math.random().toString(36).slice(2);
  let ticks = 0, turns = 0, period = 0, last = performance.now();
  setInterval(() => { ticks++; clock.textContent = new Date().toLocaleTimeString(); }, 1000);
  document.getElementById("spinner").addEventListener("animationiteration", () => { turns++; });
  function report(fields) {
    const p = new URLSearchParams(Object.assign({ id, state: document.visibilityState }, fields));
    return fetch("/live/report?" + p.toString(), { cache: "no-store" }).catch(() => {});
  }
  document.addEventListener("visibilitychange", () => report({ event: "visibility" }));
  async function tick() {
    period++;
    let status = "off";
    if (calls) {
      try { await corvane.core.invoke("attention", { count: period }); status = "resolved"; }
      catch (e) { status = typeof corvane === "undefined" ? "missing" : "rejected"; }
    }
    const now = performance.now();
    await report({ event: "period", period: String(period), status, ticks: String(ticks), turns: String(turns),
                   elapsed: String(Math.round(now - last)) });
    ticks = 0; turns = 0; last = now;
    setTimeout(tick, every);
  }
  report({ event: "start" });
  setTimeout(tick, every);
})();
</script>
"""

LIVE_BODY = """
<section class="card info"><h2>Live</h2>
  <p>Updated <span id="clock" data-e2e="clock">now</span>
     <span id="spinner" style="display: inline-block; width: 12px; height: 12px; border: 2px solid #2e86c1;
       border-right-color: transparent; border-radius: 50%; animation: spin 1s linear infinite"></span></p></section>
<style>@keyframes spin { to { transform: rotate(360deg); } }</style>
<section class="card"><h2>Storm warning for the northern districts</h2>
  <p>Secure loose items and keep drains clear tonight.</p></section>
""" + _LIVE_SCRIPT


def live_page(every_ms: int = 30000) -> bytes:
    """The live page, calling every every_ms milliseconds unless its address says otherwise."""
    return _page("Live", LIVE_BODY.replace("EVERY_MS", str(int(every_ms))))


LIVE_PAGE = live_page()

REPORT_PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
              b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
              b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
              b"trailer<</Root 1 0 R>>\n%%EOF\n")


# --------------------------------------------------------------------------- the server

def host_name_for(address: str) -> str:
    return "localhost" if address in ("127.0.0.1", "::1") else address


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, family, portal: "TestPortal"):
        self.address_family = family
        self.portal = portal
        super().__init__(address, _RequestHandler, bind_and_activate=False)
        if family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            # Skips HTTPServer's reverse name lookup, which can stall without a resolver.
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = host_name_for(address[0]), self.server_address[1]
            self.server_activate()
        except BaseException:
            self.server_close()
            raise

    def finish_request(self, request, client_address):
        # The TLS handshake happens here, on the connection's own thread, so one slow
        # client cannot hold up accepting the others.
        request.settimeout(15)
        # As web servers do: nothing of an answer waits for the client's acknowledgement of
        # the part before it (a small body after the headers would, for a delayed ack's 40 ms).
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.portal._tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        self.portal._track(tls, True)
        try:
            super().finish_request(tls, client_address)
        finally:
            self.portal._track(tls, False)

    def handle_error(self, request, client_address):
        pass  # clients going away mid-answer are normal here


class _RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Server
    # An answer's headers and body leave together, in one write, when the answer is complete
    # (BaseHTTPRequestHandler flushes after each request; streams flush each chunk).
    wbufsize = 1 << 16

    def log_message(self, format, *args):  # noqa: A002 - quiet by default
        if self.server.portal.verbose:
            sys.stderr.write("portal: " + (format % args) + "\n")

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _cut_connection(self) -> None:
        """Ends the connection at once, as a network failure would."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _handle(self):
        portal = self.server.portal
        arrived = time.monotonic()
        parsed = urllib.parse.urlsplit(self.path)
        body = self._read_body()
        req = Request(method=self.command, path=parsed.path,
                      query=urllib.parse.parse_qs(parsed.query, keep_blank_values=True),
                      raw_target=self.path, headers=Headers(self.headers.items()), body=body,
                      time=arrived, client=self.client_address[0], client_port=self.client_address[1])
        portal._record(req)
        try:
            resp = portal._answer(req)
        except Exception as exc:  # a broken test handler shows up as a 500, not a hang
            resp = Response(500, f"test portal handler failed: {exc!r}", "text/plain")
        if resp.delay and portal._stopping.wait(resp.delay):
            self.close_connection = True
            return
        if resp.close_without_answer:
            self._cut_connection()
            return
        payload = resp.body.encode() if isinstance(resp.body, str) else resp.body
        self.send_response(resp.status)
        if resp.content_type:
            self.send_header("Content-Type", resp.content_type)
        self.send_header("Cache-Control", "no-store")
        for name, value in resp.headers.items():
            self.send_header(name, value)
        if resp.stream is not None:
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.flush()
                for chunk in resp.stream():
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except OSError:
                pass
            return
        if resp.drop_after_headers:
            self.send_header("Content-Length", str(len(payload) * 50 + 100_000))
            self.end_headers()
            self.wfile.write(payload[: max(1, len(payload) // 2)])
            self.wfile.flush()
            self._cut_connection()
            return
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()
        req.answered = time.monotonic()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = _handle


class TestPortal:
    """The test portal. Thread-safe: handlers run on server threads, tests read on theirs."""

    __test__ = False  # not a pytest test class

    def __init__(self, cert: str | os.PathLike, key: str | os.PathLike, port: int = DEFAULT_PORT,
                 hosts: Iterable[str] = DEFAULT_HOSTS, host_name: str = "localhost", verbose: bool = False):
        self.cert, self.key = Path(cert), Path(key)
        self.port = port
        self.hosts = tuple(hosts)
        self.host_name = host_name
        self.verbose = verbose
        self.health = Health()
        self._health_gate: threading.Event | None = None
        self.health_released_at: float | None = None
        self.requests: list[Request] = []
        self._cond = threading.Condition()
        self._routes: dict[str, Handler | Response] = {}
        self._servers: list[_Server] = []
        self._threads: list[threading.Thread] = []
        self._connections: set = set()
        self._conn_lock = threading.Lock()
        self._stopping = threading.Event()
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(str(self.cert), str(self.key))
        self.updates_status = 204
        self.updates_body: bytes | str = b""
        self._add_builtin_routes()

    # ---- lifecycle

    @property
    def origin(self) -> str:
        return f"https://{self.host_name}:{self.port}" if self.port != 443 else f"https://{self.host_name}"

    def url(self, path: str) -> str:
        return self.origin + path

    @property
    def running(self) -> bool:
        return bool(self._servers)

    def start(self) -> "TestPortal":
        """Starts listening on every host; an address family the machine lacks is skipped
        only when the address cannot exist here (IPv6 switched off)."""
        if self._servers:
            return self
        self._stopping.clear()
        deadline = time.monotonic() + 10
        for host in self.hosts:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            while True:
                try:
                    server = _Server((host, self.port), family, self)
                    break
                except OSError as exc:
                    if exc.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT) and family == socket.AF_INET6:
                        server = None
                        break
                    # A port just released by stop() can linger for a moment.
                    if exc.errno == errno.EADDRINUSE and time.monotonic() < deadline:
                        time.sleep(0.1)
                        continue
                    self.stop()
                    raise OSError(exc.errno, f"test portal cannot listen on [{host}]:{self.port}: {exc.strerror}")
            if server is None:
                continue
            thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                      name=f"portal-{host}", daemon=True)
            thread.start()
            self._servers.append(server)
            self._threads.append(thread)
        return self

    def stop(self) -> None:
        """Takes the portal down: closes the listeners and every open connection, so a client
        reusing a kept-alive connection also sees it gone."""
        self._stopping.set()
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers.clear()
        for thread in self._threads:
            thread.join(timeout=5)
        self._threads.clear()
        with self._conn_lock:
            conns = list(self._connections)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self) -> "TestPortal":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _track(self, conn, opened: bool) -> None:
        with self._conn_lock:
            (self._connections.add if opened else self._connections.discard)(conn)

    # ---- what the portal answers

    def set_health(self, status: int = 200, delay: float = 0.0, fail: bool = False,
                   checks: int | None = None) -> None:
        """How health checks are answered: all from now on, or only the next `checks` (the
        change back to a plain 200 then needs no test to be on time for it)."""
        with self._cond:
            self.health = Health(status, delay, fail, checks)

    def hold_health(self) -> None:
        """Health checks wait, unanswered, until release_health()."""
        with self._cond:
            self._health_gate = threading.Event()
            self.health_released_at = None

    def release_health(self) -> float:
        """Lets held and later health checks be answered; returns the time of release."""
        with self._cond:
            gate, self._health_gate = self._health_gate, None
            self.health_released_at = time.monotonic()
        if gate is not None:
            gate.set()
        return self.health_released_at

    def _health_answer(self, req: Request) -> Response:
        with self._cond:
            gate = self._health_gate
        if gate is not None:
            while not gate.wait(0.1):
                if self._stopping.is_set():
                    return Response(close_without_answer=True)
        with self._cond:
            health = self.health
            if health.checks is not None:
                health.checks -= 1
                if health.checks <= 0:
                    self.health = Health()
        if health.fail:
            return Response(close_without_answer=True)
        return Response(health.status, b"ok\n" if health.status == 200 else b"", "text/plain", delay=health.delay)

    def set_updates(self, status: int = 200, body: bytes | str | dict = b"") -> None:
        """What /download/updates.json answers; a dict is sent as JSON."""
        if isinstance(body, dict):
            body = json.dumps(body)
        self.updates_status, self.updates_body = status, body

    def add_file(self, path: str, data: bytes, content_type: str = "application/octet-stream",
                 headers: dict[str, str] | None = None) -> None:
        self.add_route(path, Response(200, data, content_type, dict(headers or {})))

    def add_route(self, path: str, handler: Handler | Response) -> None:
        """Adds or replaces a route: a fixed Response, or a function from Request to Response.
        Routes added by tests take precedence over the built-in pages."""
        with self._cond:
            self._routes[path] = handler

    def _answer(self, req: Request) -> Response:
        with self._cond:
            handler = self._routes.get(req.path)
        if handler is None:
            return Response(404, _page("Not found", "<h2>Page not found</h2>"))
        return handler(req) if callable(handler) else handler

    def _add_builtin_routes(self) -> None:
        page = lambda body: Response(200, body)  # noqa: E731
        self._routes.update({
            "/healthz": self._health_answer,
            "/": page(ROOT_PAGE),
            "/notifications": page(NOTIFICATIONS_PAGE),
            "/cases/new": page(NEW_CASE_PAGE),
            "/cases": lambda req: Response(303, b"", headers={"Location": "/notifications"}),
            "/auth/desktop/begin": page(SIGNIN_BEGIN_PAGE),
            "/auth/desktop/finish": lambda req: Response(200, _page("Signed in", "<h2>You are signed in</h2>"
                                                                    f"<p>Token received: {len(req.arg('t') or '')} characters.</p>")),
            "/links": page(LINKS_PAGE),
            "/attention": page(_page("Alerts", ATTENTION_BODY)),
            "/attention/result": Response(204, b"", ""),
            "/live": page(LIVE_PAGE),
            "/live/report": Response(204, b"", ""),
            "/csp": Response(200, _page("Strict page", ATTENTION_BODY),
                             headers={"Content-Security-Policy": "connect-src 'self'"}),
            "/beacon": Response(204, b"", ""),
            "/files/report.pdf": Response(200, REPORT_PDF, "application/pdf",
                                          {"Content-Disposition": 'attachment; filename="report.pdf"'}),
            "/files/broken": Response(200, b"%PDF-1.4\n" + b"x" * 4096, "application/pdf",
                                      {"Content-Disposition": 'attachment; filename="broken.pdf"'},
                                      drop_after_headers=True),
            "/download/updates.json": lambda req: Response(self.updates_status, self.updates_body,
                                                           "application/json"),
        })

    # ---- the record

    def _record(self, req: Request) -> None:
        with self._cond:
            req.index = len(self.requests)
            self.requests.append(req)
            self._cond.notify_all()

    def mark(self) -> int:
        """Index of the next request; pass it as since= to look only at later requests."""
        with self._cond:
            return len(self.requests)

    def requests_for(self, path: str | None = None, since: int = 0) -> list[Request]:
        with self._cond:
            return [r for r in self.requests[since:] if path is None or r.path == path]

    @property
    def signin_tokens(self) -> list[str | None]:
        return [r.arg("t") for r in self.requests_for("/auth/desktop/finish")]

    def wait_for(self, path: str | None = None, timeout: float = 20.0, since: int = 0,
                 where: Callable[[Request], bool] | None = None) -> Request:
        """The first request at or after index since that matches; raises TimeoutError."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for req in self.requests[since:]:
                    if (path is None or req.path == path) and (where is None or where(req)):
                        return req
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    seen = ", ".join(f"{r.method} {r.raw_target}" for r in self.requests[since:][-15:]) or "none"
                    raise TimeoutError(f"no request for {path or 'any path'} within {timeout:.0f} s "
                                       f"(latest requests: {seen})")
                self._cond.wait(remaining)

    def wait_for_count(self, path: str, count: int, timeout: float = 20.0, since: int = 0) -> list[Request]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self.requests[since:] if r.path == path]
                if len(found) >= count:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"{len(found)} of {count} requests for {path} within {timeout:.0f} s")
                self._cond.wait(remaining)

    def page_loads(self, page: str | None = None, since: int = 0) -> list[Request]:
        """Load beacons of portal pages (optionally of one path)."""
        return [r for r in self.requests_for("/beacon", since)
                if r.arg("event") == "load" and (page is None or r.arg("page") == page)]

    def wait_for_page(self, page: str, timeout: float = 20.0, since: int = 0) -> Request:
        return self.wait_for("/beacon", timeout, since,
                             where=lambda r: r.arg("event") == "load" and r.arg("page") == page)

    @staticmethod
    def element_rect(beacon: Request, name: str) -> tuple[int, int, int, int]:
        """(x, y, width, height) in CSS pixels of the element marked data-e2e=name, from a load beacon."""
        return tuple(json.loads(beacon.arg("rects") or "{}")[name])


# --------------------------------------------------------------------------- command line

def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Local HTTPS test portal for Corvane Portal.")
    sub = parser.add_subparsers(dest="cmd", required=True)
    mk = sub.add_parser("make-cert", help="create cert.pem and key.pem in a folder (kept if present)")
    mk.add_argument("folder")
    mk.add_argument("--host", default="localhost")
    serve = sub.add_parser("serve", help="run the portal until interrupted")
    serve.add_argument("--cert-dir", required=True, help="folder with cert.pem and key.pem (created if missing)")
    serve.add_argument("--port", type=int, default=DEFAULT_PORT)
    serve.add_argument("--host", action="append", dest="hosts", help="address to listen on (repeatable)")
    serve.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)

    if args.cmd == "make-cert":
        cert, key = ensure_cert(args.folder, args.host)
        print(cert)
        return 0

    cert, key = ensure_cert(args.cert_dir)
    portal = TestPortal(cert, key, port=args.port, hosts=args.hosts or DEFAULT_HOSTS, verbose=args.verbose)
    try:
        portal.start()
    except OSError as exc:
        print(f"demo portal: {exc.strerror}", file=sys.stderr)
        return 1
    print(f"Test portal at {portal.origin}/ (certificate {cert}); Ctrl+C stops it.", flush=True)
    stop = threading.Event()
    import signal
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        while not stop.wait(1):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        portal.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
