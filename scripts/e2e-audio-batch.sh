#!/usr/bin/env bash
# e2e-audio-batch.sh BUILD_DIR — batch transcription end to end: `vistrel-engine record` in batch
# mode records "VL Mic" on a private PulseAudio while espeak-ng speaks, with its speech server
# on a closed port, so every chunk stays pending; after a stop the stand-in speech server comes
# up on that port, `reconcile-probe` runs one pass, and the restarted engine's /search finds the
# words in the chunk.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
engine=$build/vistrel-engine/vistrel-engine
stt=$build/vistrel-audio/tools/fake-stt-server
probe=$build/vistrel-audio/tools/reconcile-probe
name=e2e-audio-batch
phrase="harbor lantern quartz"
for tool in espeak-ng paplay pactl sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "$name: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done
[[ -x $engine && -x $stt && -x $probe ]] || { echo "$name: build $engine, $stt and $probe first" >&2; exit 2; }

T=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-$name.XXXXXX")
engine_pid="" stt_pid="" speaker_pid=""
cleanup() {
  [[ -n $engine_pid ]] && kill -KILL "$engine_pid" 2>/dev/null || true
  [[ -n $stt_pid ]] && kill "$stt_pid" 2>/dev/null || true
  [[ -n $speaker_pid ]] && kill "$speaker_pid" 2>/dev/null || true
  "$here/scripts/fixture-pulse.sh" stop "$T/pulse-fixture" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  if [[ ${KEEP:-0} == 1 ]]; then echo "$name: kept $T" >&2; else rm -rf "$T"; fi
}
trap cleanup EXIT
fail() {
  echo "$name: FAIL: $*" >&2
  [[ -f $T/engine.log ]] && tail -40 "$T/engine.log" >&2
  [[ -f $T/probe.log ]] && tail -20 "$T/probe.log" >&2
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
closed=$(free_port)  # the speech server's port: closed while recording
key="vl-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
auth=(-H "Authorization: Bearer $key")

"$here/scripts/fixture-pulse.sh" start "$T/pulse-fixture" >/dev/null || fail "PulseAudio did not start"
while IFS= read -r line; do export "${line?}"; done <"$T/pulse-fixture/pulse.env"
export HOME=$T/home
mkdir -p "$HOME" "$T/data-dir"
pactl load-module module-remap-source master=vistrel_null.monitor source_name=vl_mic \
  "source_properties=\"device.description='VL Mic'\"" >/dev/null || fail "could not make the VL Mic source"
cat >"$T/data-dir/store.bin" <<JSON
{"settings": {"openaiCompatibleEndpoint": "http://127.0.0.1:$closed", "useSystemDefaultAudio": false,
              "audioDevices": ["VL Mic (input)"], "transcriptionMode": "batch"}}
JSON

start_engine() {
  VISTREL_API_KEY=$key VISTREL_AUDIO_BACKEND=pulse VISTREL_MODEL_BASE_URL=http://127.0.0.1:$closed \
    HF_ENDPOINT=http://127.0.0.1:$closed VISTREL_NO_UPDATE_CHECK=1 VISTREL_ANALYTICS_ID= \
    "$engine" record --data-dir "$T/data-dir" --port "$port" --disable-vision --disable-telemetry \
    -a openai-compatible --audio-chunk-duration 5 --transcription-mode batch >>"$T/engine.log" 2>&1 &
  engine_pid=$!
}
stop_engine() {
  kill -INT "$engine_pid"
  local rc=0
  wait "$engine_pid" || rc=$?
  engine_pid=""
  [[ $rc == 0 ]] || fail "the engine exited with $rc"
}
wait_log() {  # wait_log TEXT SECONDS
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$engine_pid" 2>/dev/null || fail "the engine ended early"
    grep -q -F "$1" "$T/engine.log" && return 0
    sleep 0.1
  done
  return 1
}

# 1. Record for 40 s while the phrase is spoken; nothing can be transcribed.
start_engine
wait_log "starting continuous recording for VL Mic (input)" 60 || fail "VL Mic was never recorded"
(while true; do espeak-ng -s 140 --stdout "$phrase" | paplay --device=vistrel_null; sleep 0.5; done) &
speaker_pid=$!
sleep 40
kill "$speaker_pid" 2>/dev/null || true
wait "$speaker_pid" 2>/dev/null || true
speaker_pid=""
stop_engine
pending=$(sqlite3 "$T/data-dir/db.sqlite" "SELECT COUNT(*) FROM audio_chunks WHERE transcription_status = 'pending'")
((pending > 0)) || fail "no pending chunk after recording"
found=$(sqlite3 "$T/data-dir/db.sqlite" "SELECT COUNT(*) FROM audio_transcriptions")
[[ $found == 0 ]] || fail "$found transcriptions stored while the speech server was closed"

# 2. The speech server on that port, one pass.
"$stt" --sentence "$phrase" --port "$closed" >"$T/stt.out" 2>"$T/stt.err" &
stt_pid=$!
for _ in $(seq 100); do [[ -s $T/stt.out ]] && break; sleep 0.05; done
[[ -s $T/stt.out ]] || fail "fake-stt-server did not start: $(cat "$T/stt.err")"
"$probe" --data-dir "$T/data-dir" --min-age 0 >"$T/probe.log" 2>&1 || fail "reconcile-probe failed"
chunk=$(sqlite3 "$T/data-dir/db.sqlite" \
  "SELECT audio_chunk_id FROM audio_transcriptions WHERE transcription LIKE '%lantern%' LIMIT 1")
[[ -n $chunk ]] || fail "the pass stored no transcript: $(cat "$T/probe.log")"
left=$(sqlite3 "$T/data-dir/db.sqlite" "SELECT COUNT(*) FROM audio_chunks WHERE transcription_status = 'pending'")
[[ $left == 0 ]] || fail "$left chunks still pending after the pass"

# 3. The restarted engine finds it.
start_engine
for _ in $(seq 300); do
  curl -fsS "${auth[@]}" "127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$engine_pid" 2>/dev/null || fail "the engine ended early"
  sleep 0.1
done
result=$(curl -fsS "${auth[@]}" "127.0.0.1:$port/search?q=lantern&content_type=audio&limit=5") || fail "/search failed"
grep -q "lantern" <<<"$result" || fail "/search did not find the words: $result"
grep -q "\"chunk_id\":$chunk\|\"audio_chunk_id\":$chunk" <<<"$result" || fail "/search did not name chunk $chunk: $result"
stop_engine
echo "$name: ok"
