# e2e-audio-common.sh — sourced by the audio end-to-end scripts once they have set `here` and
# `name`: a temporary folder $T removed at exit together with the engine ($engine_pid, killed) and
# every helper whose pid variable is named in `e2e_pids`; `fail`, which shows the engine's log and
# those in `e2e_logs`; two free loopback ports ($port for the engine, $closed where nobody listens
# yet); an API key; the private PulseAudio with "VL Mic" remapped from its null sink's monitor.
# shellcheck shell=bash

e2e_require() {  # e2e_require TOOL... -- PROGRAM...
  while (($#)) && [[ $1 != -- ]]; do
    command -v "$1" >/dev/null || { echo "$name: $1 is missing (scripts/setup.sh)" >&2; exit 2; }
    shift
  done
  (($#)) && shift
  local program
  for program in "$@"; do [[ -x $program ]] || { echo "$name: build $program first" >&2; exit 2; }; done
}

T=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-$name.XXXXXX")
engine_pid=""
e2e_pids=()
e2e_logs=()
e2e_cleanup() {
  [[ -n $engine_pid ]] && kill -KILL "$engine_pid" 2>/dev/null || true
  local var
  for var in "${e2e_pids[@]}"; do
    [[ -n ${!var:-} ]] && kill "${!var}" 2>/dev/null || true
  done
  "$here/scripts/fixture-pulse.sh" stop "$T/pulse-fixture" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  if [[ ${KEEP:-0} == 1 ]]; then echo "$name: kept $T" >&2; else rm -rf "$T"; fi
}
trap e2e_cleanup EXIT
fail() {
  echo "$name: FAIL: $*" >&2
  [[ -f $T/engine.log ]] && tail -60 "$T/engine.log" >&2
  local log
  for log in "${e2e_logs[@]}"; do [[ -f $log ]] && tail -20 "$log" >&2; done
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
closed=$(free_port)
key="vl-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
auth=(-H "Authorization: Bearer $key")

load_mic() {
  pactl load-module module-remap-source master=vistrel_null.monitor source_name=vl_mic \
    "source_properties=\"device.description='VL Mic'\"" >"$T/mic.module"
}
# The private sound server, its variables exported, HOME in $T, and "VL Mic".
e2e_start_pulse() {
  "$here/scripts/fixture-pulse.sh" start "$T/pulse-fixture" >/dev/null || fail "PulseAudio did not start"
  local line
  while IFS= read -r line; do export "${line?}"; done <"$T/pulse-fixture/pulse.env"
  export HOME=$T/home
  mkdir -p "$HOME"
  load_mic || fail "could not make the VL Mic source"
}
speak() { espeak-ng -s 140 --stdout "$1" | paplay --device=vistrel_null; }

wait_log() {  # wait_log TEXT SECONDS [COUNT]: the engine's log holds TEXT COUNT times
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$engine_pid" 2>/dev/null || fail "the engine ended early"
    (($(grep -c -F "$1" "$T/engine.log" || true) >= ${3:-1})) && return 0
    sleep 0.1
  done
  return 1
}
