#!/usr/bin/env bash
# vault-demo.sh [BUILD_DIR] — the vault end to end (run it under scripts/with-xvfb.sh): records a
# phrase with `vistrel-engine record` in a temporary folder, sets up the vault, locks it (the API
# answers 423), restarts the engine locked (only /health and /vault/* answer, the database is not
# open), unlocks over HTTP and finds the phrase again through /search.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
engine=$build/vistrel-engine/vistrel-engine
probe=$build/vistrel-screen/probe/screen-probe
name=vault-demo
source "$here/scripts/e2e-common.sh"
export VISTREL_SQLITE_VEC_PATH=$vec
api() { curl -sS -H "Authorization: Bearer $key" "$@"; }
code() { curl -sS -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" "$@" 2>/dev/null || true; }
start_engine() {
  HOME=$T VISTREL_API_KEY=$key "$engine" record --data-dir "$T" --port "$port" --disable-audio >>"$T/engine.log" 2>&1 &
  engine_pid=$!
  for _ in $(seq 100); do [[ $(code "127.0.0.1:$port/health") == 200 ]] && return; sleep 0.2; done
  fail "the engine did not answer /health"
}
stop_engine() {
  kill -INT "$engine_pid"
  wait "$engine_pid" || true
  engine_pid=""
}
wait_state() {
  for _ in $(seq 300); do
    api "127.0.0.1:$port/vault/status" | grep -q "\"state\":\"$1\"" && return
    sleep 0.2
  done
  fail "the vault did not reach $1: $(api "127.0.0.1:$port/vault/status")"
}

"$probe" --show "$here/vistrel-engine/tests/fixtures/phrase.png" --hold --screenshot "$T/shown.png" >"$T/probe.log" 2>&1 &
probe_pid=$!
for _ in $(seq 100); do grep -q '^screenshot:' "$T/probe.log" && break; sleep 0.1; done
start_engine
echo "1. recording; waiting for the phrase"
for _ in $(seq 120); do
  [[ -n $(sqlite3 "$T/db.sqlite" "SELECT id FROM frames WHERE full_text LIKE '%lantern%' LIMIT 1" 2>/dev/null) ]] && break
  sleep 0.5
done
[[ -n $(sqlite3 "$T/db.sqlite" "SELECT id FROM frames WHERE full_text LIKE '%lantern%' LIMIT 1") ]] ||
  fail "the phrase was not stored within 60 s"
echo "2. set-up: $(api -X POST -H 'Content-Type: application/json' -d '{"password":"demo password"}' "127.0.0.1:$port/vault/setup")"
echo "3. lock: $(api -X POST -H 'Content-Type: application/json' -d '{"password":"demo password"}' "127.0.0.1:$port/vault/lock")"
wait_state locked
[[ $(code "127.0.0.1:$port/search?q=lantern") == 423 ]] || fail "/search is not refused while locked"
echo "   status: $(api "127.0.0.1:$port/vault/status")"
echo "   /search answers $(code "127.0.0.1:$port/search?q=lantern"): $(api "127.0.0.1:$port/search?q=lantern")"
head -c 8 "$T/db.sqlite"; echo "  <- the first bytes of db.sqlite"
stop_engine
echo "4. restart, locked"
start_engine
h=$(code "127.0.0.1:$port/health") s=$(code "127.0.0.1:$port/search?q=lantern")
[[ $h == 200 && $s == 423 ]] || fail "locked restart: /health $h, /search $s"
echo "   /health $h, /search $s"
if command -v lsof >/dev/null; then
  lsof -p "$engine_pid" 2>/dev/null | grep -q 'db.sqlite' && fail "db.sqlite is open while locked"
  echo "   lsof: db.sqlite is not open"
fi
echo "5. unlock: $(api -X POST -H 'Content-Type: application/json' -d '{"password":"demo password"}' "127.0.0.1:$port/vault/unlock")"
wait_state unlocked
found=$(api "127.0.0.1:$port/search?q=lantern&content_type=ocr&limit=5")
grep -q '"frame_id"' <<<"$found" || fail "/search found nothing after the unlock: $found"
echo "   /search finds the phrase: $(grep -o '"text":"[^"]*lantern[^"]*"' <<<"$found" | head -1)"
first=$(sqlite3 "$T/db.sqlite" 'SELECT COALESCE(max(id), 0) FROM frames')
for _ in $(seq 60); do
  [[ $(sqlite3 "$T/db.sqlite" 'SELECT COALESCE(max(id), 0) FROM frames' 2>/dev/null || echo 0) -gt $first ]] && break
  sleep 0.5
done
[[ $(sqlite3 "$T/db.sqlite" 'SELECT COALESCE(max(id), 0) FROM frames') -gt $first ]] || fail "no new frame after the unlock"
echo "   capture resumed: new frames after $first"
check=$(sqlite3 -cmd ".load $vec" "$T/db.sqlite" 'PRAGMA integrity_check')
[[ $check == ok ]] || fail "integrity_check: $check"
echo "   integrity: $check"
stop_engine
echo "vault-demo: ok"
