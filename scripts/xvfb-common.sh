# Sourced by with-xvfb.sh, fixture-xvfb.sh, fixture-pulse.sh and run-engine.sh: starts and stops
# a private Xvfb and a private session bus.
# shellcheck shell=bash

# xvfb_start LOG: starts Xvfb on a display it picks itself. With -displayfd the server takes
# the first free display number (its lock file makes the choice race-free) and writes it out
# only once it accepts connections. Sets XVFB_PID and XVFB_DISPLAY (":N"); extra arguments to
# Xvfb can be passed in XVFB_ARGS. Returns 1 with the server's log on stderr if it fails.
xvfb_start() {
  local log=$1 numfile n="" i
  numfile=$(mktemp "${TMPDIR:-/tmp}/vistrel-xvfb.XXXXXX")
  # shellcheck disable=SC2086
  ${XVFB_LAUNCH:-} Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1280x800x24}" -nolisten tcp -noreset \
    ${XVFB_ARGS:-} 3>"$numfile" </dev/null >"$log" 2>&1 &
  XVFB_PID=$!
  for ((i = 0; i < 200; i++)); do
    n=$(<"$numfile")
    [[ $n =~ ^[0-9]+$ ]] && break
    if ! pid_alive "$XVFB_PID"; then n=""; break; fi
    sleep 0.05
  done
  rm -f "$numfile"
  if [[ ! $n =~ ^[0-9]+$ ]]; then
    echo "Xvfb did not start:" >&2
    cat "$log" >&2
    xvfb_stop "$XVFB_PID"
    return 1
  fi
  # shellcheck disable=SC2034  # read by the caller
  XVFB_DISPLAY=":$n"
}

# pid_alive PID: running, not merely a zombie waiting for a reaper (a fixture's server is
# re-parented once its start script exits, and the new parent may reap it only later).
pid_alive() {
  kill -0 "$1" 2>/dev/null || return 1
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# stop_pid PID [NAME]: TERM, wait up to 5 s, then KILL. Only a process whose command name is
# NAME (when given) is signalled, so a stale pid file never takes down an unrelated process.
stop_pid() {
  local pid=$1 name=${2:-} i
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  pid_alive "$pid" || return 0
  if [[ -n $name && "$(cat "/proc/$pid/comm" 2>/dev/null)" != "$name" ]]; then return 0; fi
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    pid_alive "$pid" || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

xvfb_stop() { stop_pid "$1" Xvfb; }

# session_bus_start DIR: starts a private session bus (dbus-daemon --fork returns once it is
# listening) with its address, pid and log in DIR. Start it after DISPLAY is set: the bus hands
# its environment to what it starts on demand, and the accessibility bus (at-spi2-core's
# org.a11y.Bus service) names its socket after the display. That bus ends with the session bus.
# Sets DBUS_PID and exports DBUS_SESSION_BUS_ADDRESS. Returns 1 with the daemon's log on stderr
# if it fails.
session_bus_start() {
  local dir=$1
  if ! dbus-daemon --session --fork --nosyslog --print-address=3 --print-pid=4 \
      3>"$dir/dbus.addr" 4>"$dir/dbus.pid" </dev/null >"$dir/dbus.log" 2>&1; then
    echo "dbus-daemon did not start:" >&2
    cat "$dir/dbus.log" >&2
    return 1
  fi
  # shellcheck disable=SC2034  # read by the caller
  DBUS_PID=$(head -n1 "$dir/dbus.pid")
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/dbus.addr")
  export DBUS_SESSION_BUS_ADDRESS
}

# a11y_bus_address: asks the session bus for the accessibility bus, which starts it when it is
# not running yet; prints its address. Returns 1 when no accessibility bus answers.
a11y_bus_address() {
  local reply
  reply=$(dbus-send --session --print-reply=literal --reply-timeout=10000 --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress 2>&1) || { echo "$reply" >&2; return 1; }
  echo "${reply//[[:space:]]/}"
}

session_bus_stop() { stop_pid "$1" dbus-daemon; }
