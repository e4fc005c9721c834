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
# shellcheck source=e2e-audio-common.sh
. "$here/scripts/e2e-audio-common.sh"
e2e_require espeak-ng paplay pactl sqlite3 curl -- "$engine" "$stt" "$probe"
e2e_pids=(stt_pid speaker_pid)
e2e_logs=("$T/probe.log")
stt_pid="" speaker_pid=""  # the speech server comes up on $closed after the recording

e2e_start_pulse
mkdir -p "$T/data-dir"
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
