#!/usr/bin/env bash
# with-xvfb.sh [--dbus] [--system-bus] -- CMD [ARGS...]
# Runs CMD with DISPLAY set to a private Xvfb on a free display; with --dbus also with
# DBUS_SESSION_BUS_ADDRESS set to a private session bus; with --system-bus also with
# DBUS_SYSTEM_BUS_ADDRESS set to a private bus on which fake-system-bus (VISTREL_FAKE_SYSTEM_BUS,
# else build/bin/fake-system-bus) plays logind and power-profiles-daemon. All are stopped
# afterwards and the command's exit status is returned.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xvfb-common.sh
. "$here/xvfb-common.sh"

dbus=0 system_bus=0
while (($#)); do
  case $1 in
    --dbus) dbus=1; shift ;;
    --system-bus) system_bus=1; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,7s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
if ((!$#)); then
  echo "usage: with-xvfb.sh [--dbus] [--system-bus] -- CMD [ARGS...]" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-with-xvfb.XXXXXX")
XVFB_PID="" DBUS_PID="" SYSTEM_BUS_PID="" FAKE_PID=""
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  [[ -n $FAKE_PID ]] && stop_pid "$FAKE_PID" fake-system-bus
  [[ -n $SYSTEM_BUS_PID ]] && session_bus_stop "$SYSTEM_BUS_PID"
  [[ -n $DBUS_PID ]] && session_bus_stop "$DBUS_PID"
  [[ -n $XVFB_PID ]] && xvfb_stop "$XVFB_PID"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

xvfb_start "$work/xvfb.log" || exit 1
export DISPLAY=$XVFB_DISPLAY

if ((system_bus)); then
  # A bus of the session kind stands for the system bus: anyone may own names on it.
  mkdir -p "$work/system"
  saved=${DBUS_SESSION_BUS_ADDRESS-}
  session_bus_start "$work/system" || exit 1
  SYSTEM_BUS_PID=$DBUS_PID DBUS_PID=""
  export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
  if [[ -n $saved ]]; then export DBUS_SESSION_BUS_ADDRESS=$saved; else unset DBUS_SESSION_BUS_ADDRESS; fi
  fake=${VISTREL_FAKE_SYSTEM_BUS:-$here/../build/bin/fake-system-bus}
  "$fake" serve >"$work/fake-system-bus.out" 2>&1 &
  FAKE_PID=$!
  for _ in $(seq 100); do
    grep -q ready "$work/fake-system-bus.out" 2>/dev/null && break
    kill -0 "$FAKE_PID" 2>/dev/null || { cat "$work/fake-system-bus.out" >&2; exit 1; }
    sleep 0.05
  done
  grep -q ready "$work/fake-system-bus.out" || { echo "fake-system-bus did not start" >&2; exit 1; }
fi

if ((dbus)); then
  session_bus_start "$work" || exit 1
fi

# Not exec: the servers must be stopped after the command ends.
"$@"
status=$?
exit "$status"
