#!/usr/bin/env bash
# mcp_oauth.sh BUILD_DIR — MCP sign-in through `record` (run it under scripts/with-xvfb.sh): a
# loopback fake-upstream is the authorization server and the MCP server; PUT, start, the browser's
# round trip with curl -L, status, a call carrying the bearer, disconnect, DELETE; a callback on
# another server's path stores nothing; SIGINT leaves no stdio MCP child.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
engine=$build/vistrel-engine/vistrel-engine
probe=$build/vistrel-screen/probe/screen-probe
fake=$build/bin/fake-upstream
name=mcp-oauth
source "$here/scripts/e2e-common.sh"
[[ -x $fake ]] || fail "build $fake first"
fake_pid=""
trap '[[ -n $fake_pid ]] && kill "$fake_pid" 2>/dev/null; cleanup' EXIT
auth=(-H "Authorization: Bearer $key")
json=(-H 'content-type: application/json')

# 1. The fake: discovery documents, registration, token, and an MCP endpoint.
fport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$fport"
cat >"$T/as.json" <<JSON
[
  {"method": "GET", "path": "/.well-known/oauth-protected-resource", "json": {"authorization_servers": ["$base"]}},
  {"method": "GET", "path": "/.well-known/oauth-authorization-server/mcp",
   "json": {"issuer": "$base", "authorization_endpoint": "$base/authorize", "token_endpoint": "$base/token",
            "registration_endpoint": "$base/register"}},
  {"method": "POST", "path": "/register", "json": {"client_id": "e2e-client"}},
  {"method": "POST", "path": "/token", "json": {"access_token": "at-e2e", "refresh_token": "rt-e2e", "expires_in": 600}},
  {"method": "POST", "path": "/mcp", "json": {"jsonrpc": "2.0", "id": "any", "result": {"tools": [], "ok": true}}}
]
JSON
"$fake" --port "$fport" --script "$T/as.json" --authorize /authorize --code code-e2e >"$T/fake.log" 2>&1 &
fake_pid=$!
for _ in $(seq 100); do grep -q 'listening' "$T/fake.log" && break; sleep 0.1; done
grep -q 'listening' "$T/fake.log" || fail "fake-upstream did not start: $(cat "$T/fake.log")"

# 2. The engine.
HOME=$T VISTREL_API_KEY=$key "$engine" record --data-dir "$T" --port "$port" --disable-audio >"$T/engine.log" 2>&1 &
engine_pid=$!
for _ in $(seq 200); do
  kill -0 "$engine_pid" 2>/dev/null || fail "the engine ended early"
  curl -fsS "${auth[@]}" "127.0.0.1:$port/mcp-servers" >/dev/null 2>&1 && break
  sleep 0.2
done
api="127.0.0.1:$port/mcp-servers"

# 3. PUT, start, the browser, status.
curl -fsS "${auth[@]}" "${json[@]}" -X PUT -d "{\"name\":\"E2E\",\"url\":\"$base/mcp\"}" "$api/e2e" >/dev/null ||
  fail "PUT failed"
started=$(curl -fsS "${auth[@]}" "${json[@]}" -X POST -d '{}' "$api/e2e/oauth/start") || fail "start failed"
auth_url=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["auth_url"])' <<<"$started")
state=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["state"])' <<<"$started")
[[ $auth_url == "$base/authorize?"* ]] || fail "unexpected auth_url $auth_url"
# A callback on another server's path first: refused, nothing stored.
other=$(curl -sS -o "$T/other.html" -w '%{http_code}' "127.0.0.1:$port/mcp-servers/other/oauth/callback?state=$state&code=x")
[[ $other == 400 ]] || fail "mismatched callback answered $other"
grep -q 'callback server mismatch' "$T/other.html" || fail "mismatch page: $(cat "$T/other.html")"
page=$(curl -sS -L -o "$T/page.html" -w '%{http_code}' "$auth_url")
[[ $page == 200 ]] || fail "the sign-in page answered $page: $(cat "$T/page.html")"
grep -q 'vistrel MCP OAuth connected' "$T/page.html" || fail "sign-in page: $(cat "$T/page.html")"
status=$(curl -fsS "${auth[@]}" "$api/e2e/oauth/status")
grep -q '"connected":true' <<<"$status" || fail "status after sign-in: $status"
grep -q '"has_refresh_token":true' <<<"$status" || fail "status after sign-in: $status"

# 4. A call reaching the MCP server with the bearer.
called=$(curl -fsS "${auth[@]}" "${json[@]}" -X POST -d '{"tool":"t","arguments":{}}' "$api/e2e/call") || fail "call failed"
grep -q '"ok":true' <<<"$called" || fail "call answered $called"
curl -fsS "$base/_fake/requests" | python3 -c '
import json, sys
reqs = [r for r in json.load(sys.stdin) if r["path"] == "/mcp"]
calls = [r for r in reqs if json.loads(r["body"]).get("method") == "tools/call"]
sys.exit(0 if calls and all(r["headers"].get("authorization") == "Bearer at-e2e" for r in calls) else 1)' ||
  fail "the tool call did not carry the bearer"

# 5. Disconnect and delete remove both secrets.
curl -fsS "${auth[@]}" -X POST "$api/e2e/oauth/disconnect" >/dev/null || fail "disconnect failed"
status=$(curl -fsS "${auth[@]}" "$api/e2e/oauth/status")
grep -q '"connected":false' <<<"$status" || fail "status after disconnect: $status"
curl -fsS "${auth[@]}" -X DELETE "$api/e2e" >/dev/null || fail "DELETE failed"
left=$(sqlite3 "$T/db.sqlite" "SELECT count(*) FROM secrets WHERE key IN ('mcp:e2e', 'mcp-oauth:e2e', 'mcp-oauth:other')")
[[ $left == 0 ]] || fail "$left MCP secrets left after DELETE"

# 6. A stdio server running when SIGINT comes ends with the engine.
cat >"$T/hang.py" <<'PY'
import sys, time
for line in sys.stdin:
    time.sleep(600)
PY
curl -fsS "${auth[@]}" "${json[@]}" -X PUT \
  -d "{\"name\":\"Hang\",\"transport\":\"stdio\",\"command\":\"python3\",\"args\":[\"$T/hang.py\"]}" "$api/hang" >/dev/null ||
  fail "PUT of the stdio server failed"
curl -sS "${auth[@]}" "${json[@]}" -X POST -d '{"tool":"t"}' "$api/hang/call" >/dev/null 2>&1 &
curl_pid=$!
child=""
for _ in $(seq 100); do
  child=$(pgrep -f "python3 $T/hang.py" || true)
  [[ -n $child ]] && break
  sleep 0.1
done
[[ -n $child ]] || fail "the stdio server did not start"
kill -INT "$engine_pid"
rc=0
wait "$engine_pid" || rc=$?
engine_pid=""
wait "$curl_pid" 2>/dev/null || true
[[ $rc == 0 ]] || fail "the engine exited with $rc"
grep -q 'mcp: stopped 1 stdio servers' "$T/engine.log" || fail "no stop line for the stdio server"
n1=$(grep -n 'mcp: stopped' "$T/engine.log" | head -1 | cut -d: -f1)
n2=$(grep -n 'shutdown complete' "$T/engine.log" | head -1 | cut -d: -f1)
((n1 < n2)) || fail "the stdio servers were stopped after the shutdown completed"
for pid in $child; do
  if kill -0 "$pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
    fail "stdio server $pid still runs"
  fi
done
if grep -q 'at-e2e\|rt-e2e' "$T/engine.log"; then fail "a token reached the log"; fi
echo "mcp-oauth: ok"
