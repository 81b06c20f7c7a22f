"""A small local HTTP(S) server for the updater's tests. Binds 127.0.0.1 on a free port,
writes the port to the given file and serves the folder plus a few fixed routes."""
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

root, port_file = sys.argv[1], sys.argv[2]
tls = sys.argv[3:5] if len(sys.argv) >= 5 else None


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        base = f"{'https' if tls else 'http'}://127.0.0.1:{self.server.server_address[1]}"
        if path == "/204":
            return self.reply(204)
        if path == "/500":
            return self.reply(500, b"oops")
        if path == "/headers":
            body = json.dumps({k.lower(): v for k, v in self.headers.items()}).encode()
            return self.reply(200, body, [("Content-Type", "application/json")])
        if path == "/redirect-http":
            return self.reply(302, b"", [("Location", base + "/headers")])
        if path == "/redirect-file":
            return self.reply(302, b"", [("Location", "file:///etc/hostname")])
        if path == "/redirect-loop":
            return self.reply(302, b"", [("Location", base + "/redirect-loop")])
        if path in ("/endless", "/announced-huge", "/stall"):
            return self.stream(path)
        if path in ("/trickle", "/trickle-unsized"):
            return self.trickle(path == "/trickle")
        file = os.path.join(root, path.lstrip("/"))
        if path.startswith("/") and ".." not in path and os.path.isfile(file):
            with open(file, "rb") as f:
                return self.reply(200, f.read(), [("Content-Type", "application/octet-stream")])
        return self.reply(404, b"not found")


    def stream(self, path):
        """/endless: a body without length that never ends; /announced-huge: a Content-Length of
        1 TB, then data; /stall: a few bytes, then nothing while the connection stays open."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if path == "/announced-huge":
            self.send_header("Content-Length", str(10 ** 12))
        if path == "/stall":
            self.send_header("Content-Length", "1000000")
        self.end_headers()
        chunk = b"\0" * 65536
        try:
            if path == "/stall":
                self.wfile.write(b"x" * 100)
                self.wfile.flush()
                time.sleep(600)
                return
            while True:
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def trickle(self, sized):
        """2000 bytes in 20 pieces 0.1 s apart: never slow enough for the slow-transfer limit,
        and at least 2 s long. Without a length the body ends when the connection closes."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if sized:
            self.send_header("Content-Length", "2000")
        self.end_headers()
        try:
            for _ in range(20):
                self.wfile.write(b"t" * 100)
                self.wfile.flush()
                time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls[0], tls[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.daemon_threads = True
server.serve_forever()
