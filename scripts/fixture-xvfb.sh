#!/usr/bin/env bash
# fixture-xvfb.sh start|stop DIR
# The CTest fixture "xvfb": start launches a private Xvfb on a free display and writes
# DIR/xvfb.env ("DISPLAY=:N", read by the suites; see cmake/Fixtures.cmake); stop ends it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xvfb-common.sh
. "$here/xvfb-common.sh"

cmd=${1:-}; dir=${2:-}
if [[ ($cmd != start && $cmd != stop) || -z $dir ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
mkdir -p "$dir"

stop() {
  [[ -f $dir/xvfb.pid ]] && xvfb_stop "$(<"$dir/xvfb.pid")"
  rm -f "$dir/xvfb.pid" "$dir/xvfb.env"
}

case $cmd in
  start)
    stop  # a server left behind by an interrupted run
    # setsid + stdio off the setup test's pipes: CTest waits for those to close, and the server
    # must outlive this script.
    XVFB_LAUNCH=setsid xvfb_start "$dir/xvfb.log"
    echo "$XVFB_PID" >"$dir/xvfb.pid"
    echo "DISPLAY=$XVFB_DISPLAY" >"$dir/xvfb.env.tmp"
    mv "$dir/xvfb.env.tmp" "$dir/xvfb.env"
    echo "xvfb fixture: DISPLAY=$XVFB_DISPLAY (pid $XVFB_PID)"
    ;;
  stop)
    stop
    echo "xvfb fixture: stopped"
    ;;
esac
