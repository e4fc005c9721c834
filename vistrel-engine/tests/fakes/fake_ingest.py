#!/usr/bin/env python3
"""A loopback stand-in for the analytics ingest.

Each POST to /capture/ is recorded as one JSON line (keys sorted) on standard output or in
--out; the answer is --status, after --stall seconds. The port goes to standard error as
"listening <port>".
"""
import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--status", type=int, default=200)
parser.add_argument("--stall", type=float, default=0.0)
parser.add_argument("--out", default="-")
args = parser.parse_args()

lock = threading.Lock()
out = sys.stdout if args.out == "-" else open(args.out, "a", buffering=1, encoding="utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/capture/":
            try:
                record = json.loads(body)
            except ValueError:
                record = {"unparsed": body.decode("utf-8", "replace")}
            with lock:
                out.write(json.dumps(record, sort_keys=True, ensure_ascii=False) + "\n")
                out.flush()
        if args.stall:
            time.sleep(args.stall)
        self.send_response(args.status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *unused):
        pass


server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
server.daemon_threads = True
print(f"listening {server.server_address[1]}", file=sys.stderr, flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
