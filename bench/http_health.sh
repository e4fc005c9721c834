#!/usr/bin/env bash
# Health-route throughput: our HttpServer with the full route table and a trivial JSON handler on
# GET /health, against a bare Beast server of ours sending the same body. Same runtime threads,
# keep-alive, wrk -t1 -c32 -d10s on loopback, three runs each, taking turns at going first.
#
#   bench/http_health.sh [build-dir] [--threads N] [--duration 10s] [--stack] [--record]
# Prints the median requests/s and p99 of each, then "health throughput ours/bare: X.XX".
# --stack serves ours through the request layers with the API key on (wrk sends the key), then
# runs the timezone-layer benchmark (1 MB search-shaped JSON against parse plus dump alone).
# --record serves ours from the real `record` process instead (its whole stack, API key on,
# vision and audio off, a temporary data dir, a free port) against the bare server on as many
# threads as record runs, for a 404 and for /health at 64 and 256 connections (wrk -t2), and
# prints "record http ours/bare at N connections: X" for each with both p99s.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
threads=2
duration=10s
runs=3
stack=0
record=0
while (($#)); do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --stack) stack=1; shift ;;
    --record) record=1; shift ;;
    *) build=$1; shift ;;
  esac
done
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# One wrk run: prints "<requests/s> <p99 in ms>". Arguments: URL, connections, wrk threads, key.
measure_url() {
  wrk -t"$3" -c"$2" -d"$duration" --latency -H "Authorization: Bearer $4" "$1" | awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
                  ms = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v; p99 = ms }
    END { printf "%s %.3f\n", rps, p99 }'
}

if ((record)); then
  ninja -C "$build" vistrel-engine http_bare_server >/dev/null
  engine="$build/vistrel-engine/vistrel-engine"
  work=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-http-record.XXXXXX")
  key=bench-0123456789abcdef
  pids=()
  # shellcheck disable=SC2317  # run by the EXIT trap
  cleanup() {
    for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
  }
  trap cleanup EXIT
  free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
  ours_port=$(free_port)
  # The real process with its real stack: the key from the environment, analytics and update
  # checks off, its own home and data dir.
  HOME="$work" VISTREL_API_KEY="$key" VISTREL_ANALYTICS_ID="" VISTREL_NO_UPDATE_CHECK=1 NO_COLOR=1 \
    "$engine" record --data-dir "$work/data" --port "$ours_port" --disable-audio --disable-vision \
    --disable-telemetry >"$work/record.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do grep -q "Server listening" "$work/record.log" && break; sleep 0.1; done
  grep -q "Server listening" "$work/record.log" || { echo "record did not start:" >&2; cat "$work/record.log" >&2; exit 1; }
  # The bare server on as many threads as record's runtime has (one per core).
  bare_port=$(free_port)
  "$build/bin/http_bare_server" --port "$bare_port" --threads "$(nproc)" >/dev/null &
  pids+=($!)
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$bare_port/health" >/dev/null && break; sleep 0.1; done
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" "http://127.0.0.1:$ours_port/health")
  [[ $code == 200 || $code == 503 ]] || { echo "record answered /health with $code" >&2; exit 1; }
  echo "load before: $(uptime)" >&2
  for path in /no-such-route /health; do
    for conns in 64 256; do
      ours=(); bare=(); ours_p99=(); bare_p99=()
      for i in $(seq "$runs"); do
        if ((i % 2)); then
          read -r r p < <(measure_url "http://127.0.0.1:$bare_port$path" "$conns" 2 "$key"); bare+=("$r"); bare_p99+=("$p")
          read -r r p < <(measure_url "http://127.0.0.1:$ours_port$path" "$conns" 2 "$key"); ours+=("$r"); ours_p99+=("$p")
        else
          read -r r p < <(measure_url "http://127.0.0.1:$ours_port$path" "$conns" 2 "$key"); ours+=("$r"); ours_p99+=("$p")
          read -r r p < <(measure_url "http://127.0.0.1:$bare_port$path" "$conns" 2 "$key"); bare+=("$r"); bare_p99+=("$p")
        fi
        echo "GET $path, $conns connections, run $i: bare ${bare[-1]} req/s, ours ${ours[-1]} req/s" >&2
      done
      mo=$(median "${ours[@]}"); mb=$(median "${bare[@]}")
      awk -v o="$mo" -v b="$mb" -v c="$conns" -v path="$path" -v op="$(median "${ours_p99[@]}")" \
        -v bp="$(median "${bare_p99[@]}")" 'BEGIN {
          printf "record http ours/bare at %d connections: %.2f (GET %s; ours %.0f req/s, p99 %.2f ms; bare %.0f req/s, p99 %.2f ms)\n",
                 c, o / b, path, o, op, b, bp }'
    done
  done
  echo "load after: $(uptime)" >&2
  exit 0
fi
targets=(http_server_demo http_bare_server)
((stack)) && targets+=(timezone_layer_bench)
ninja -C "$build" "${targets[@]}" >/dev/null
key=bench-0123456789abcdef
ours_flags=()
((stack)) && ours_flags=(--api-auth --api-key "$key")
ours_port=39131
bare_port=39132
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

"$build/bin/http_server_demo" --port "$ours_port" --threads "$threads" --trivial-health "${ours_flags[@]}" >/dev/null &
pids+=($!)
"$build/bin/http_bare_server" --port "$bare_port" --threads "$threads" >/dev/null &
pids+=($!)
for port in "$ours_port" "$bare_port"; do
  for _ in $(seq 50); do curl -sf -H "Authorization: Bearer $key" "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
done

measure() { measure_url "http://127.0.0.1:$1/health" 32 1 "$key"; }

ours=(); bare=(); ours_p99=(); bare_p99=()
# The two take turns going first, so that a load that rises or falls over a run pair favours
# neither.
for i in $(seq "$runs"); do
  if ((i % 2)); then
    read -r r p < <(measure "$bare_port"); bare+=("$r"); bare_p99+=("$p")
    read -r r p < <(measure "$ours_port"); ours+=("$r"); ours_p99+=("$p")
  else
    read -r r p < <(measure "$ours_port"); ours+=("$r"); ours_p99+=("$p")
    read -r r p < <(measure "$bare_port"); bare+=("$r"); bare_p99+=("$p")
  fi
  echo "run $i: bare ${bare[-1]} req/s, ours ${ours[-1]} req/s" >&2
done
mo=$(median "${ours[@]}"); mb=$(median "${bare[@]}")
echo "bare:  median $mb req/s, p99 $(median "${bare_p99[@]}") ms"
echo "ours:  median $mo req/s, p99 $(median "${ours_p99[@]}") ms"
awk -v o="$mo" -v b="$mb" 'BEGIN { printf "health throughput ours/bare: %.2f\n", o / b }'
if ((stack)); then
  "$build/bin/timezone_layer_bench"
fi
