#!/usr/bin/env bash
# run-engine.sh [options] — sets up, builds and runs `vistrel-engine record [options]` on X11
# with Tesseract OCR. Without DISPLAY it starts a private `Xvfb :99` and says so; it is stopped
# when the engine ends. Stop the engine with Ctrl+C.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${VISTREL_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target vistrel-engine
engine="$build/vistrel-engine/vistrel-engine"

xvfb_pid=""
if [[ -z ${DISPLAY:-} ]]; then
  echo "run-engine: no DISPLAY; starting Xvfb :99 (screen 1280x800x24)" >&2
  Xvfb :99 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=:99
  for _ in $(seq 50); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

status=0
"$engine" record "$@" || status=$?
if [[ -n $xvfb_pid ]]; then
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
fi
exit "$status"
