#!/usr/bin/env bash
# demo-monitors.sh [BUILD_DIR] — the system monitors in a running engine. Run it under
# scripts/with-xvfb.sh --system-bus (fake-system-bus plays logind and power-profiles-daemon):
# `record --disable-audio` reads its battery from a sysfs fixture (on battery at 100 %); the
# battery drops to 15 % and the power manager pauses audio ("audio_paused" on GET /power); the
# fake locks and unlocks the session (no frames while locked, though the screen changes; frames
# again after the unlock); it sleeps and wakes the machine
# (the write queue pauses, and resumes 5 s after the wake).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
engine=$build/vistrel-engine/vistrel-engine
probe=$build/vistrel-screen/probe/screen-probe
fake=${VISTREL_FAKE_SYSTEM_BUS:-$build/bin/fake-system-bus}
name=demo-monitors
source "$here/scripts/e2e-common.sh"
[[ -n ${DBUS_SYSTEM_BUS_ADDRESS:-} ]] || fail "no DBUS_SYSTEM_BUS_ADDRESS (run under scripts/with-xvfb.sh --system-bus)"
api() { curl -sS -H "Authorization: Bearer $key" "$@"; }
logged() { grep -c -- "$1" "$T/engine.log" || true; }
wait_log() {
  for _ in $(seq "${2:-150}"); do [[ $(logged "$1") -gt 0 ]] && return; sleep 0.2; done
  fail "no log line '$1'"
}
frames() { sqlite3 "$T/db.sqlite" "SELECT COUNT(*) FROM frames" 2>/dev/null || echo 0; }

sys=$T/sys/class/power_supply
mkdir -p "$sys/AC" "$sys/BAT0"
echo Mains >"$sys/AC/type"
echo 0 >"$sys/AC/online"
echo Battery >"$sys/BAT0/type"
echo System >"$sys/BAT0/scope"
echo 100 >"$sys/BAT0/capacity"

"$probe" --show "$here/vistrel-engine/tests/fixtures/phrase.png" --screenshot "$T/probe.png" --hold >"$T/probe.log" 2>&1 &
probe_pid=$!
HOME=$T VISTREL_API_KEY=$key VISTREL_POWER_SOURCE="sysfs:$T/sys" \
  "$engine" record --data-dir "$T" --port "$port" --disable-audio --debug >"$T/engine.log" 2>&1 &
engine_pid=$!
for _ in $(seq 100); do curl -fsS "127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.2; done
wait_log "Starting logind sleep/wake monitor"
echo "1. on battery at 100 %: $(api "127.0.0.1:$port/power")"

echo "2. the battery drops to 15 %"
echo 15 >"$sys/BAT0/capacity"
wait_log "battery low (<=20%)"
grep -m1 "battery low (<=20%)" "$T/engine.log" | sed 's/^/   /'
api "127.0.0.1:$port/power" | grep -q '"active_profile":"audio_paused"' || fail "GET /power: $(api "127.0.0.1:$port/power")"
echo "   GET /power: $(api "127.0.0.1:$port/power")"
echo 100 >"$sys/BAT0/capacity"
wait_log "power profile changed: AudioPaused -> Balanced"

echo "3. lock and unlock (frames so far: $(frames))"
# Capture follows screen changes: the screen changes while locked, and again after the unlock.
ffmpeg -loglevel error -f lavfi -i color=c=navy:s=640x480 -frames:v 1 "$T/navy.png"
ffmpeg -loglevel error -f lavfi -i testsrc=s=640x480 -frames:v 1 "$T/bars.png"
show() {
  kill "$probe_pid" 2>/dev/null || true
  "$probe" --show "$1" --screenshot "$T/probe.png" --hold >>"$T/probe.log" 2>&1 &
  probe_pid=$!
}
"$fake" lock
wait_log "entering pause state (locked=true"
grep -m1 "entering pause state" "$T/engine.log" | sed 's/^/   /'
before=$(frames)
show "$T/navy.png"
sleep 15
locked=$(frames)
echo "   locked, screen changed: $before frames, 15 s later $locked"
[[ $locked -eq $before ]] || fail "frames were taken while the session was locked"
"$fake" unlock
wait_log "exiting pause state"
grep -m1 "exiting pause state" "$T/engine.log" | sed 's/^/   /'
show "$T/bars.png"
for _ in $(seq 150); do [[ $(frames) -gt $locked ]] && break; sleep 0.2; done
echo "   unlocked, screen changed: $(frames) frames"
[[ $(frames) -gt $locked ]] || fail "no frame after the unlock"

echo "4. sleep and wake"
"$fake" sleep
wait_log "write_queue: pause requested (sleep)"
"$fake" wake
wait_log "System woke from sleep"
wait_log "write_queue: resume requested (wake)" 100
grep -E "System is going to sleep|pause requested|System woke|resume requested|after wake" "$T/engine.log" |
  sed 's/^/   /'
kill -INT "$engine_pid"
wait "$engine_pid" || true
engine_pid=""
grep -q "shutdown complete" "$T/engine.log" || fail "the engine did not shut down in order"
echo "$name: ok"
