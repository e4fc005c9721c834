#!/usr/bin/env bash
# e2e-record.sh BUILD_DIR — the engine end to end on the current X display (run it under
# scripts/with-xvfb.sh): shows a phrase, records with `vistrel-engine record`, finds the phrase
# through /search, stops with SIGINT and checks the log order and the stored data.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
engine=$build/vistrel-engine/vistrel-engine
probe=$build/vistrel-screen/probe/screen-probe
name=e2e-record
source "$here/scripts/e2e-common.sh"
[[ -f $vec ]] || { echo "e2e-record: vec0.so not found (set VISTREL_SQLITE_VEC_PATH)" >&2; exit 2; }
auth=(-H "Authorization: Bearer $key")

# 1. The phrase on screen, then the engine.
"$probe" --show "$here/vistrel-engine/tests/fixtures/phrase.png" --hold --screenshot "$T/shown.png" >"$T/probe.log" 2>&1 &
probe_pid=$!
for _ in $(seq 100); do grep -q '^screenshot:' "$T/probe.log" && break; sleep 0.1; done
grep -q '^screenshot:' "$T/probe.log" || fail "screen-probe did not show the phrase: $(cat "$T/probe.log")"
HOME=$T VISTREL_API_KEY=$key "$engine" record --data-dir "$T" --port "$port" --disable-audio >"$T/engine.log" 2>&1 &
engine_pid=$!

# 2. Within 60 s the phrase is stored and found; /health answers. The database is polled first:
# /search caches its answers, so an early empty answer would be served again.
stored=""
for _ in $(seq 120); do
  kill -0 "$engine_pid" 2>/dev/null || fail "the engine ended early"
  stored=$(sqlite3 "$T/db.sqlite" "SELECT id FROM frames WHERE full_text LIKE '%lantern%' LIMIT 1" 2>/dev/null || true)
  [[ -n $stored ]] && break
  sleep 0.5
done
[[ -n $stored ]] || fail "no frame with 'lantern' stored within 60 s"
found=$(curl -fsS "${auth[@]}" "127.0.0.1:$port/search?q=lantern&content_type=ocr&limit=5") || fail "/search failed"
grep -q '"frame_id"' <<<"$found" || fail "/search found nothing: $found"
status=$(curl -sS -o /dev/null -w '%{http_code}' "${auth[@]}" "127.0.0.1:$port/health")
[[ $status == 200 ]] || fail "/health answered $status"
# The walks of the stored frames are counted there (none finds a window without an accessibility bus).
curl -fsS "${auth[@]}" "127.0.0.1:$port/health" |
  python3 -c 'import json, sys; sys.exit(0 if json.load(sys.stdin)["accessibility"]["walks_total"] > 0 else 1)' ||
  fail "/health has no accessibility block counting the walks"
frame_id=$(sqlite3 "$T/db.sqlite" "SELECT max(id) FROM frames WHERE text_source = 'ocr'")
[[ -n $frame_id ]] || fail "no OCR frame in the database"
snapshot=$(sqlite3 "$T/db.sqlite" "SELECT snapshot_path FROM frames WHERE id = $frame_id")
curl -fsS -o "$T/frame.jpg" "127.0.0.1:$port/frames/$frame_id" || fail "GET /frames/$frame_id from loopback failed"
cmp -s "$T/frame.jpg" "$snapshot" || fail "GET /frames/$frame_id differs from $snapshot"

# 3. A write just before SIGINT, then exit 0 and the shutdown lines in order.
curl -fsS "${auth[@]}" -X POST -H 'content-type: application/json' -d '{"tags":["e2e-before-stop"]}' \
  "127.0.0.1:$port/tags/vision/$frame_id" >/dev/null || fail "tagging frame $frame_id failed"
kill -INT "$engine_pid"
rc=0
wait "$engine_pid" || rc=$?
engine_pid=""
[[ $rc == 0 ]] || fail "the engine exited with $rc"
last=0
for line in "received ctrl+c, initiating shutdown" "audio manager stopped" "stopping UI event capture" \
            "received shutdown signal for VisionManager" "Shutting down VisionManager" "shutdown complete"; do
  n=$(grep -n -F "$line" "$T/engine.log" | head -1 | cut -d: -f1 || true)
  if [[ -z $n ]]; then
    [[ $line == "stopping UI event capture" ]] && continue  # only when UI capture started
    fail "log lacks \"$line\""
  fi
  ((n > last)) || fail "\"$line\" is out of order"
  last=$n
done

# 4. The stored data: the frame and its tag, a row for every snapshot, a sound file, an empty WAL.
newest=$(sqlite3 "$T/db.sqlite" "SELECT max(id) FROM frames")
((newest >= frame_id)) || fail "newest frame $newest is older than $frame_id"
while IFS= read -r -d '' jpg; do
  n=$(sqlite3 "$T/db.sqlite" "SELECT count(*) FROM frames WHERE snapshot_path = '${jpg//\'/\'\'}'")
  [[ $n == 1 ]] || fail "snapshot $jpg has $n rows"
done < <(find "$T/data" -name '*.jpg' -print0)
tagged=$(sqlite3 "$T/db.sqlite" "SELECT count(*) FROM vision_tags vt JOIN tags t ON t.id = vt.tag_id WHERE vt.vision_id = $frame_id AND t.name = 'e2e-before-stop'")
[[ $tagged == 1 ]] || fail "the tag written just before the signal is not stored"
check=$(sqlite3 -cmd ".load $vec" "$T/db.sqlite" "PRAGMA integrity_check")
[[ $check == ok ]] || fail "integrity_check: $check"
if [[ -s $T/db.sqlite-wal ]]; then fail "the WAL is not empty"; fi
echo "e2e-record: ok (frame $frame_id found, $(find "$T/data" -name '*.jpg' | wc -l) snapshots)"
