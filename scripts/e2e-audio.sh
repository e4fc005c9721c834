#!/usr/bin/env bash
# e2e-audio.sh BUILD_DIR — audio end to end: a private PulseAudio with a null sink and a remapped
# source "VL Mic", the stand-in speech server on loopback, `vistrel-engine record` recording that
# microphone; espeak-ng speaks into the sink, /search finds the transcript, the chunk file is AAC
# mono at 16 kHz, unloading the source ends its recording and reloading brings it back, and
# SIGINT stops it in order.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
engine=$build/vistrel-engine/vistrel-engine
stt=$build/vistrel-audio/tools/fake-stt-server
name=e2e-audio
# shellcheck source=e2e-audio-common.sh
. "$here/scripts/e2e-audio-common.sh"
e2e_require espeak-ng paplay pactl ffprobe sqlite3 curl -- "$engine" "$stt"
e2e_pids=(stt_pid)
stt_pid=""

# 1. The private sound server: the null sink, and "VL Mic" remapped from its monitor.
e2e_start_pulse

# 2. The stand-in speech server, answering every audible upload with one sentence.
start_stt() {
  "$stt" --sentence "$1" --port "${2:-0}" >"$T/stt.out" 2>"$T/stt.err" &
  stt_pid=$!
  for _ in $(seq 100); do [[ -s $T/stt.out ]] && break; sleep 0.05; done
  stt_port=$(head -1 "$T/stt.out")
  [[ -n $stt_port ]] || fail "fake-stt-server did not start: $(cat "$T/stt.err")"
}
start_stt "the purple walrus reads poetry"

# 3. The engine, its settings from the data folder's store.
mkdir -p "$T/data-dir"
cat >"$T/data-dir/store.bin" <<JSON
{"settings": {"openaiCompatibleEndpoint": "http://127.0.0.1:$stt_port", "useSystemDefaultAudio": false,
              "audioDevices": ["VL Mic (input)"]}}
JSON
VISTREL_API_KEY=$key VISTREL_AUDIO_BACKEND=pulse VISTREL_MODEL_BASE_URL=http://127.0.0.1:$closed \
  HF_ENDPOINT=http://127.0.0.1:$closed VISTREL_NO_UPDATE_CHECK=1 VISTREL_ANALYTICS_ID= \
  "$engine" record --data-dir "$T/data-dir" --port "$port" --disable-vision --disable-telemetry \
  -a openai-compatible --audio-chunk-duration 5 --transcription-mode realtime >"$T/engine.log" 2>&1 &
engine_pid=$!
wait_log "starting continuous recording for VL Mic (input)" 60 || fail "VL Mic was never recorded"

# 4. Speech in, the sentence found through /search within 60 s.
find_word() {  # find_word WORD: polls the database, then asks /search
  local stored="" speaker=""
  for _ in $(seq 60); do
    speak "Hello there, this is a test of the audio pipeline, speaking clearly." &
    speaker=$!
    for _ in $(seq 10); do
      stored=$(sqlite3 "$T/data-dir/db.sqlite" \
        "SELECT audio_chunk_id FROM audio_transcriptions WHERE transcription LIKE '%$1%' LIMIT 1" 2>/dev/null || true)
      [[ -n $stored ]] && break 2
      sleep 0.1
    done
    wait "$speaker" || true  # only the speech: a bare wait would wait for the engine too
  done
  wait "$speaker" || true
  [[ -n $stored ]] || fail "no transcript with '$1' within 60 s"
  local found
  found=$(curl -fsS "${auth[@]}" "127.0.0.1:$port/search?q=$1&content_type=audio&limit=5") || fail "/search failed"
  grep -q "$1" <<<"$found" || fail "/search did not find '$1': $found"
}
find_word walrus

# 5. The chunk file: one AAC track, mono, 16 kHz.
chunk=$(sqlite3 "$T/data-dir/db.sqlite" "SELECT file_path FROM audio_chunks ORDER BY id DESC LIMIT 1")
[[ -f $chunk ]] || fail "chunk file $chunk is missing"
probe=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 "$chunk")
[[ $probe == "aac,16000,1" ]] || fail "chunk $chunk is $probe, not aac,16000,1"

# 6. The source goes away: its recording ends; it comes back: recording again, a new sentence found.
pactl unload-module "$(<"$T/mic.module")"
wait_log "recording for VL Mic (input) ended" 30 || fail "unloading the source did not end its recording"
kill "$stt_pid"
wait "$stt_pid" 2>/dev/null || true
start_stt "an orange giraffe sings opera" "$stt_port"
load_mic || fail "could not make the VL Mic source again"
wait_log "starting continuous recording for VL Mic (input)" 60 2 || fail "VL Mic was not recorded again"
find_word giraffe

# 7. SIGINT: the audio manager stops, the engine exits 0.
kill -INT "$engine_pid"
rc=0
wait "$engine_pid" || rc=$?
engine_pid=""
[[ $rc == 0 ]] || fail "the engine exited with $rc"
grep -q -F "audio manager stopped" "$T/engine.log" || fail "log lacks \"audio manager stopped\""
echo "$name: ok"
