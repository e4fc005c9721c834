#!/usr/bin/env python3
"""A scripted MCP server over standard input and output, for the client suites.

fake_stdio_mcp.py [--banner] [--string-id] [--die] [--hang] [--init-error] [--error-null]
                  [--pages N] [--pidfile FILE] [--grandchild]
"""
import json
import os
import subprocess
import sys
import time

args = sys.argv[1:]
flag = lambda name: name in args


def opt(name, default=None):
    return args[args.index(name) + 1] if name in args else default


if opt("--pidfile"):
    with open(opt("--pidfile"), "a") as f:
        f.write(f"{os.getpid()}\n")
if flag("--grandchild"):
    # Stays in the group; only a group kill ends it.
    child = subprocess.Popen(["sleep", "600"])
    if opt("--pidfile"):
        with open(opt("--pidfile"), "a") as f:
            f.write(f"{child.pid}\n")
if flag("--die"):
    sys.stderr.write("fatal: " + "x" * 700 + "\n")
    sys.stderr.flush()
    sys.exit(3)


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


if flag("--banner"):
    sys.stdout.write("fake mcp server ready\n\n   \nnot json {\n")
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {}}) + "\n")
    sys.stdout.flush()

pages = int(opt("--pages", "1"))
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    msg = json.loads(line)
    method = msg.get("method")
    if "id" not in msg:
        continue
    rid = str(msg["id"]) if flag("--string-id") else msg["id"]
    if flag("--banner"):
        sys.stdout.write("log line before the answer\n")
    if method == "initialize":
        if flag("--init-error"):
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32600, "message": "no init here"}})
        else:
            send({"jsonrpc": "2.0", "id": rid, "result": {"protocolVersion": msg["params"]["protocolVersion"],
                                                          "capabilities": {"tools": {}},
                                                          "serverInfo": {"name": "fake", "version": "1"}}})
    elif method == "tools/list":
        cursor = int(msg["params"].get("cursor", "0"))
        result = {"tools": [{"name": f"tool{cursor}", "description": f"page {cursor}"},
                            {"description": "no name"}, {"name": 7}, {"name": f"plain{cursor}", "description": 5}]}
        if cursor + 1 < pages:
            result["nextCursor"] = str(cursor + 1)
        send({"jsonrpc": "2.0", "id": rid, "result": result})
    elif method == "tools/call":
        if flag("--hang"):
            # Tells a test the call has been read: only the wait for its answer is left.
            if opt("--pidfile"):
                open(opt("--pidfile") + ".hang", "w").close()
            time.sleep(600)
        if flag("--error-null"):
            send({"jsonrpc": "2.0", "id": rid, "error": None, "result": {}})
            continue
        name = msg["params"]["name"]
        if name == "env":
            text = json.dumps(dict(os.environ))
        else:
            text = json.dumps(msg["params"]["arguments"])
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": text}], "tool": name}})
    else:
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": f"unknown method {method}"}})
