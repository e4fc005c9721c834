#!/usr/bin/python3
"""Answers every request with 200 and keeps what it saw; prints its loopback port first.

GET /__seen returns the requests since the last /__seen (method, target, headers) and forgets them.
Proxy-style requests (an absolute URL as the target) are answered the same way.
"""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
seen = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        if self.path == "/__seen":
            with lock:
                out = json.dumps(seen)
                seen.clear()
            return self.reply(out)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        with lock:
            seen.append({"method": self.command, "target": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()}})
        self.reply("{}")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
