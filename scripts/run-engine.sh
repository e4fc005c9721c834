#!/usr/bin/env bash
# run-engine.sh [options] — sets up, builds and runs `vistrel-engine record [options]` on X11
# with Tesseract OCR. Without DISPLAY it starts a private Xvfb on a free display, a private
# session bus and the accessibility bus on it (for accessibility text and UI events), says so,
# and stops them when the engine ends. Stop the engine with Ctrl+C.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=xvfb-common.sh
. "$here/scripts/xvfb-common.sh"
"$here/scripts/setup.sh"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${VISTREL_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target vistrel-engine
engine="$build/vistrel-engine/vistrel-engine"

work="" XVFB_PID="" DBUS_PID=""
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  [[ -n $DBUS_PID ]] && session_bus_stop "$DBUS_PID"
  [[ -n $XVFB_PID ]] && xvfb_stop "$XVFB_PID"
  [[ -n $work ]] && rm -rf "$work"
  return 0
}
trap cleanup EXIT

if [[ -z ${DISPLAY:-} ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-run-engine.XXXXXX")
  XVFB_SCREEN=${XVFB_SCREEN:-1280x800x24}
  xvfb_start "$work/xvfb.log"
  export DISPLAY=$XVFB_DISPLAY
  session_bus_start "$work"
  a11y=$(a11y_bus_address) || a11y=""
  echo "run-engine: no DISPLAY; started Xvfb on DISPLAY=$DISPLAY (screen $XVFB_SCREEN)" >&2
  echo "run-engine: started a private session bus, DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" >&2
  if [[ -n $a11y ]]; then
    echo "run-engine: accessibility bus on it at $a11y" >&2
  else
    echo "run-engine: the accessibility bus did not answer (is at-spi2-core installed?)" >&2
  fi
  echo "run-engine: all three stop when the engine ends" >&2
fi

status=0
"$engine" record "$@" || status=$?
exit "$status"
