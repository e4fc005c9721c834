#!/usr/bin/env bash
# sync-demo.sh [BUILD_DIR] — cloud sync between two devices on this machine: the fake cloud, two
# `api-serve` engines A and B (own data folders and ports), frames POSTed to A's /add, POST
# /sync/init on both, POST /sync/trigger on A until its status has a last_sync, POST
# /sync/download {"hours":1} on B (records imported, none failed), A's text found through B's
# /search, then two locks on each. Prints both statuses; exits 1 on the first failed check.
# KEEP=1 keeps the temporary folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
serve=$build/bin/api-serve
cloud_bin=$build/vistrel-sync/fake-cloud
name=sync-demo
for b in "$serve" "$cloud_bin"; do [[ -x $b ]] || { echo "$name: build $b first" >&2; exit 2; }; done
for t in curl ffmpeg python3; do command -v "$t" >/dev/null || { echo "$name: $t is missing" >&2; exit 2; }; done

T=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-$name.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ ${KEEP:-0} == 1 ]]; then echo "$name: kept $T" >&2; else rm -rf "$T"; fi
}
trap cleanup EXIT
fail() {
  echo "$name: FAIL: $*" >&2
  for f in "$T"/*.log; do echo "--- $f" >&2; tail -20 "$f" >&2; done
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # file, text
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return; sleep 0.1; done
  fail "no '$2' in $1"
}
field() { python3 -c 'import json,sys; v=json.load(sys.stdin).get(sys.argv[1]); print("null" if v is None else v)' "$1"; }
post() { curl -sS -X POST -H 'Content-Type: application/json' -d "$2" "127.0.0.1:$1$3"; }

cloud_port=$(free_port) a_port=$(free_port) b_port=$(free_port)
"$cloud_bin" --port "$cloud_port" >"$T/cloud.log" 2>&1 &
pids+=($!)
wait_for "$T/cloud.log" "fake cloud listening"
export VISTREL_SYNC_API_URL="http://127.0.0.1:$cloud_port/api/sync"
for d in a b; do
  mkdir -p "$T/$d"
  port_var=${d}_port
  HOME=$T/$d "$serve" --data-dir "$T/$d" --port "${!port_var}" >"$T/$d.log" 2>&1 &
  pids+=($!)
done
wait_for "$T/a.log" "listening on"
wait_for "$T/b.log" "listening on"

# Two frames on A with a phrase nobody else has.
phrase="heliotrope$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
for i in 0 1; do
  ffmpeg -loglevel error -f lavfi -i "color=c=0x$(printf %02x $((40 + 80 * i)))4060:s=64x48" -frames:v 1 "$T/f$i.png"
done
frames="{\"file_path\":\"$T/f0.png\",\"app_name\":\"Notes\",\"window_name\":\"Plan\",\"ocr_results\":[{\"text\":\"$phrase quarterly plan\",\"text_json\":\"[]\",\"ocr_engine\":\"Tesseract\",\"focused\":true}]},{\"file_path\":\"$T/f1.png\"}"
added=$(post "$a_port" "{\"device_name\":\"monitor_1\",\"content\":{\"content_type\":\"frames\",\"data\":[$frames]}}" /add)
echo "1. A /add: $added"
[[ $added == *'"success":true'* ]] || fail "A did not add the frames"

init='{"token":"demo-account-token","password":"demo sync password"}'
echo "2. init A: $(post "$a_port" "$init" /sync/init)"
echo "   init B: $(post "$b_port" "$init" /sync/init)"
for _ in $(seq 100); do
  post "$a_port" '' /sync/trigger >/dev/null
  [[ $(curl -sS "127.0.0.1:$a_port/sync/status" | field last_sync) != null ]] && break
  sleep 0.2
done
echo "3. status A: $(curl -sS "127.0.0.1:$a_port/sync/status")"
[[ $(curl -sS "127.0.0.1:$a_port/sync/status" | field last_sync) != null ]] || fail "A never finished an upload cycle"

got=$(post "$b_port" '{"hours":1}' /sync/download)
echo "4. B download: $got"
[[ $(field records_imported <<<"$got") -gt 0 ]] || fail "B imported nothing"
[[ $(field blobs_failed <<<"$got") == 0 ]] || fail "B could not read a blob"
echo "   status B: $(curl -sS "127.0.0.1:$b_port/sync/status")"

found=$(curl -sS "127.0.0.1:$b_port/search?q=$phrase&content_type=ocr")
[[ $found == *"$phrase"* ]] || fail "B's search does not find A's text: $found"
echo "5. B search for $phrase: found"

for d in a b; do
  port_var=${d}_port
  first=$(post "${!port_var}" '' /sync/lock)
  second=$(post "${!port_var}" '' /sync/lock)
  echo "6. lock ${d^^}: $first, then $second"
  [[ $first == *'"sync locked"'* && $second == *'"sync was not initialized"'* ]] || fail "lock of ${d^^}"
done
echo "$name: ok"
