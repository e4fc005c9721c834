#!/usr/bin/env bash
# demo-focus-watcher.sh [BUILD_DIR]: focus-watcher on a private Xvfb with openbox. Two windows
# take turns in front (one "focus" line each), a rectangle of one is watched while the other is
# dragged over it and away ("covered" lines), and the end of input ends the program with 0.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
watcher=$build/focus-watcher/focus-watcher
[[ -x $watcher ]] || { echo "build focus-watcher first: cmake --build build --target focus-watcher" >&2; exit 1; }

if [[ ${DEMO_INSIDE_XVFB:-} != 1 ]]; then
  DEMO_INSIDE_XVFB=1 exec "$here/with-xvfb.sh" -- "$0" "$build"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/focus-demo.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

HOME=$work openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
sleep 1
zenity --info --title "first" --text "first window" >/dev/null 2>&1 &
first_pid=$!
pids+=($first_pid)
zenity --info --title "second" --text "second window" >/dev/null 2>&1 &
second_pid=$!
pids+=($second_pid)
first=$(xdotool search --sync --onlyvisible --pid "$first_pid" | head -1)
second=$(xdotool search --sync --onlyvisible --pid "$second_pid" | head -1)
xdotool windowmove "$first" 100 100
xdotool windowmove "$second" 700 400
sleep 0.3

mkfifo "$work/in"
"$watcher" <"$work/in" &
watcher_pid=$!
exec 3>"$work/in"
sleep 0.5

echo "# clicking between the windows: one focus line each" >&2
for w in "$first" "$second" "$first"; do
  xdotool windowactivate --sync "$w" 2>/dev/null
  sleep 0.3
done

echo "# watching a corner of the first window, then dragging the second over it and away" >&2
echo "{\"cmd\":\"watch-rect\",\"windowId\":$(xdotool getactivewindow),\"rect\":{\"x\":0,\"y\":0,\"width\":400,\"height\":300}}" >&3
sleep 0.7
# a drag brings the window to the front first
xdotool windowactivate --sync "$second" windowmove "$second" 150 150
sleep 0.7
xdotool windowmove "$second" 700 400
sleep 0.7

echo "# end of input (Ctrl-D)" >&2
exec 3>&-
status=0
wait "$watcher_pid" || status=$?
echo "# focus-watcher exited with $status" >&2
exit "$status"
