#!/usr/bin/env bash
# fixture-pulse.sh start|stop DIR
# The CTest fixture "pulse": a private PulseAudio with one null sink ("vistrel_null", whose
# monitor is the default source), listening only on a socket under DIR. start writes
# DIR/pulse.env (PULSE_SERVER and the client settings, read by the suites; see
# cmake/Fixtures.cmake); stop ends the server.
# The server runs in the foreground of its own session (no --daemonize, no --system, no
# autospawn), with HOME, XDG and Pulse state dirs inside DIR and no D-Bus or X11 session, so it
# never joins or writes to the user's own sound session.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xvfb-common.sh
. "$here/xvfb-common.sh"  # stop_pid

cmd=${1:-}; dir=${2:-}
if [[ ($cmd != start && $cmd != stop) || -z $dir ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
base=$dir/pulse

stop() {
  [[ -f $dir/pulse.pid ]] && stop_pid "$(<"$dir/pulse.pid")" pulseaudio
  if [[ -f $dir/pulse.sockdir ]]; then rm -rf "$(<"$dir/pulse.sockdir")"; fi
  rm -f "$dir/pulse.pid" "$dir/pulse.env" "$dir/pulse.sockdir"
}

case $cmd in
  start)
    stop
    rm -rf "$base"
    mkdir -m 700 "$base" "$base/runtime" "$base/state" "$base/home"
    sock=$base/native
    if ((${#sock} > 100)); then  # sun_path holds 108 bytes
      sockdir=$(mktemp -d /tmp/vistrel-pulse.XXXXXX)
      echo "$sockdir" >"$dir/pulse.sockdir"
      sock=$sockdir/native
    fi
    cat >"$base/server.pa" <<PA
load-module module-native-protocol-unix socket=$sock auth-anonymous=1 auth-cookie-enabled=0
load-module module-null-sink sink_name=vistrel_null sink_properties=device.description=VistrelNull
set-default-sink vistrel_null
set-default-source vistrel_null.monitor
PA
    printf 'autospawn = no\ncookie-file = %s\n' "$base/cookie" >"$base/client.conf"

    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u PULSE_SERVER \
      HOME="$base/home" XDG_CONFIG_HOME="$base/home/.config" XDG_RUNTIME_DIR="$base/runtime" \
      XDG_STATE_HOME="$base/state" PULSE_RUNTIME_PATH="$base/runtime" PULSE_STATE_PATH="$base/state" \
      setsid pulseaudio --daemonize=no --exit-idle-time=-1 -n -F "$base/server.pa" \
        --use-pid-file=no --log-target=stderr </dev/null >"$dir/pulse.log" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/pulse.pid"

    client_env=(PULSE_SERVER="unix:$sock" PULSE_CLIENTCONFIG="$base/client.conf" PULSE_COOKIE="$base/cookie")
    ready=0
    for ((i = 0; i < 200; i++)); do
      pid_alive "$pid" || break
      if env HOME="$base/home" "${client_env[@]}" pactl info >/dev/null 2>&1; then ready=1; break; fi
      sleep 0.05
    done
    if ((!ready)); then
      echo "pulse fixture: PulseAudio did not start:" >&2
      cat "$dir/pulse.log" >&2
      stop
      exit 1
    fi
    printf '%s\n' "${client_env[@]}" >"$dir/pulse.env.tmp"
    mv "$dir/pulse.env.tmp" "$dir/pulse.env"
    echo "pulse fixture: PULSE_SERVER=unix:$sock (pid $pid)"
    ;;
  stop)
    stop
    echo "pulse fixture: stopped"
    ;;
esac
