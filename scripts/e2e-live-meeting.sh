#!/usr/bin/env bash
# e2e-live-meeting.sh BUILD_DIR — live meeting transcription end to end: a private PulseAudio with
# a null sink and "VL Mic" remapped from its monitor, the stand-in live service on loopback
# answering a final for the PCM it receives, `vistrel-engine record` with the "deepgram-live"
# provider pointed at it; POST /meetings/start, espeak-ng speaks into the sink, the meeting's
# transcript shows a "live" item, and after POST /meetings/stop the log shows the session's end and
# the chunks marked as covered by it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
engine=$build/vistrel-engine/vistrel-engine
live=$build/bin/fake-live-server
stt=$build/vistrel-audio/tools/fake-stt-server
name=e2e-live-meeting
# shellcheck source=e2e-audio-common.sh
. "$here/scripts/e2e-audio-common.sh"
e2e_require espeak-ng paplay pactl sqlite3 curl python3 -- "$engine" "$live" "$stt"
e2e_pids=(live_pid stt_pid)
e2e_logs=("$T/live.err")
live_pid="" stt_pid=""
phrase="the violet heron"

# 1. The private sound server: the null sink, and "VL Mic" remapped from its monitor.
e2e_start_pulse

# 2. The stand-in services: the live one (a final per second of 16 kHz PCM), and the batch speech
#    server for chunks recorded outside the meeting.
"$live" --port 0 --final-every-bytes 32000 --transcript "$phrase" >"$T/live.out" 2>"$T/live.err" &
live_pid=$!
"$stt" --sentence "a batch sentence" --port 0 >"$T/stt.out" 2>"$T/stt.err" &
stt_pid=$!
for _ in $(seq 100); do [[ -s $T/live.out && -s $T/stt.out ]] && break; sleep 0.05; done
live_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$T/live.out")
stt_port=$(head -1 "$T/stt.out")
[[ -n $live_port ]] || fail "fake-live-server did not start: $(cat "$T/live.err")"
[[ -n $stt_port ]] || fail "fake-stt-server did not start: $(cat "$T/stt.err")"

# 3. The engine, live transcription through "deepgram-live" at the stand-in.
mkdir -p "$T/data-dir"
cat >"$T/data-dir/store.bin" <<JSON
{"settings": {"openaiCompatibleEndpoint": "http://127.0.0.1:$stt_port", "useSystemDefaultAudio": false,
              "audioDevices": ["VL Mic (input)"], "meetingLiveTranscriptionEnabled": true,
              "meetingLiveTranscriptionProvider": "deepgram-live"}}
JSON
VISTREL_API_KEY=$key VISTREL_AUDIO_BACKEND=pulse VISTREL_MODEL_BASE_URL=http://127.0.0.1:$closed \
  HF_ENDPOINT=http://127.0.0.1:$closed VISTREL_NO_UPDATE_CHECK=1 VISTREL_ANALYTICS_ID= \
  VISTREL_MEETING_DEEPGRAM_LIVE_URL=ws://127.0.0.1:$live_port DEEPGRAM_API_KEY=test \
  "$engine" record --data-dir "$T/data-dir" --port "$port" --disable-vision --disable-telemetry \
  -a openai-compatible --audio-chunk-duration 5 --transcription-mode realtime >"$T/engine.log" 2>&1 &
engine_pid=$!
wait_log "starting continuous recording for VL Mic (input)" 60 || fail "VL Mic was never recorded"
wait_log "meeting streaming: coordinator listening (provider=deepgram-live)" 30 ||
  fail "the live coordinator did not start for deepgram-live"

# 4. A meeting starts: the session opens a stream to the stand-in.
started=$(curl -fsS "${auth[@]}" -H 'Content-Type: application/json' -d '{"app": "e2e", "title": "live e2e"}' \
  "127.0.0.1:$port/meetings/start") || fail "POST /meetings/start failed"
id=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])' <<<"$started") ||
  fail "no meeting id in $started"
wait_log "meeting streaming: session started (meeting_id=$id, provider=deepgram-live, live=true)" 30 ||
  fail "no live session for meeting $id"

# 5. Speech in; the transcript shows a "live" item within 60 s.
found=""
for _ in $(seq 30); do
  speak "Hello there, this is a test of live meeting transcription, speaking clearly." || true
  transcript=$(curl -fsS "${auth[@]}" "127.0.0.1:$port/meetings/$id/transcript") || fail "GET transcript failed"
  if python3 -c '
import json, sys
items = json.load(sys.stdin)
items = items.get("data", items) if isinstance(items, dict) else items
sys.exit(0 if any(i.get("source") == "live" and sys.argv[1] in (i.get("transcript") or i.get("text") or "")
                  for i in items) else 1)' "$phrase" <<<"$transcript"; then
    found=1
    break
  fi
done
[[ -n $found ]] || fail "no live item with '$phrase' in /meetings/$id/transcript: ${transcript:-}"
rows=$(sqlite3 "$T/data-dir/db.sqlite" "SELECT count(*) FROM meeting_transcript_segments WHERE meeting_id = $id")
((rows > 0)) || fail "no stored live segments for meeting $id"

# The meeting goes on until a chunk recorded inside it has arrived while the live transcript
# flows: that chunk is left to the live session.
inside=0
for _ in $(seq 20); do
  inside=$(sqlite3 "$T/data-dir/db.sqlite" "SELECT count(*) FROM audio_chunks WHERE transcription_status = 'pending'
    AND julianday(timestamp) >= julianday((SELECT meeting_start FROM meetings WHERE id = $id))" 2>/dev/null || echo 0)
  ((inside > 0)) && break
  speak "The meeting goes on, and the live transcript keeps flowing." || true
done
((inside > 0)) || fail "no chunk was recorded inside meeting $id"

# 6. The meeting stops: the session ends, the chunks it covered are marked.
curl -fsS "${auth[@]}" -H 'Content-Type: application/json' -d "{\"id\": $id}" \
  "127.0.0.1:$port/meetings/stop" >/dev/null || fail "POST /meetings/stop failed"
wait_log "meeting streaming: session ended (meeting_id=$id" 30 || fail "the log lacks the session's end"
wait_log "chunks as transcribed via live coverage (meeting_id=$id)" 30 ||
  fail "the log lacks the chunks marked as covered by the live session"

# 7. SIGINT: the engine exits 0.
kill -INT "$engine_pid"
rc=0
wait "$engine_pid" || rc=$?
engine_pid=""
[[ $rc == 0 ]] || fail "the engine exited with $rc"
echo "$name: ok ($rows live segment(s) for meeting $id)"
