#!/usr/bin/env bash
# Speaks a sentence with espeak-ng, starts the fake OpenAI-compatible speech server and prints
# what `stt-probe --engine openai-compatible` hears; with VISTREL_WHISPER_MODEL (a ggml file)
# also whisper's transcript of the same clip. Run from a built tree: scripts/stt-demo.sh [build]
set -euo pipefail
build=${1:-build}
sentence="the quick brown fox jumps over the lazy dog"
probe=$build/vistrel-audio/tools/stt-probe
server=$build/vistrel-audio/tools/fake-stt-server
for f in "$probe" "$server"; do
  [[ -x $f ]] || { echo "missing $f: cmake --build $build --target stt-probe fake-stt-server" >&2; exit 1; }
done
work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
espeak-ng -w "$work/sentence.wav" "$sentence"
"$server" --sentence "$sentence" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
port=$(head -1 "$work/port")
echo "said:              $sentence"
echo "openai-compatible: $("$probe" --engine openai-compatible --endpoint "http://127.0.0.1:$port" "$work/sentence.wav")"
if [[ -n ${VISTREL_WHISPER_MODEL:-} ]]; then
  echo "whisper:           $("$probe" --engine whisper-tiny --language en --whisper-model "$VISTREL_WHISPER_MODEL" "$work/sentence.wav")"
else
  echo "whisper:           (set VISTREL_WHISPER_MODEL to a ggml whisper file to hear whisper too)"
fi
