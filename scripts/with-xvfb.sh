#!/usr/bin/env bash
# with-xvfb.sh [--dbus] -- CMD [ARGS...]
# Runs CMD with DISPLAY set to a private Xvfb on a free display; with --dbus also with
# DBUS_SESSION_BUS_ADDRESS set to a private session bus. Both are stopped afterwards and the
# command's exit status is returned.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xvfb-common.sh
. "$here/xvfb-common.sh"

dbus=0
while (($#)); do
  case $1 in
    --dbus) dbus=1; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,5s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
if ((!$#)); then
  echo "usage: with-xvfb.sh [--dbus] -- CMD [ARGS...]" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-with-xvfb.XXXXXX")
XVFB_PID="" DBUS_PID=""
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  [[ -n $DBUS_PID ]] && session_bus_stop "$DBUS_PID"
  [[ -n $XVFB_PID ]] && xvfb_stop "$XVFB_PID"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

xvfb_start "$work/xvfb.log" || exit 1
export DISPLAY=$XVFB_DISPLAY

if ((dbus)); then
  session_bus_start "$work" || exit 1
fi

# Not exec: the servers must be stopped after the command ends.
"$@"
status=$?
exit "$status"
