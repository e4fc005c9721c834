# Sourced by the end-to-end scripts (e2e-record.sh, vault-demo.sh) once they have set `here`, `name`
# (their messages' prefix), `engine` and `probe`: checks the display and the binaries, then gives a
# temporary folder `T` removed at exit (KEEP=1 keeps it) with the engine and probe killed, `fail`,
# a free `port`, an API `key`, and `vec` (vec0.so, for sqlite3).
vec=${VISTREL_SQLITE_VEC_PATH:-$(find "$here/.deps" -name vec0.so -print -quit 2>/dev/null || true)}
[[ -n ${DISPLAY:-} ]] || { echo "$name: no DISPLAY (run under scripts/with-xvfb.sh)" >&2; exit 2; }
[[ -x $engine && -x $probe ]] || { echo "$name: build $engine and $probe first" >&2; exit 2; }

T=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-$name.XXXXXX")
probe_pid="" engine_pid=""
cleanup() {
  [[ -n $engine_pid ]] && kill -KILL "$engine_pid" 2>/dev/null || true
  [[ -n $probe_pid ]] && kill "$probe_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [[ ${KEEP:-0} == 1 ]]; then echo "$name: kept $T" >&2; else rm -rf "$T"; fi
}
trap cleanup EXIT
fail() {
  echo "$name: FAIL: $*" >&2
  [[ -f $T/engine.log ]] && tail -40 "$T/engine.log" >&2
  exit 1
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
key="vl-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
