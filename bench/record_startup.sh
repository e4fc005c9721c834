#!/usr/bin/env bash
# `record` start-up and shutdown: time from exec to "Server listening" (vision off), SIGINT to
# exit, idle CPU and RSS over a few seconds of a still screen (vision on, under Xvfb when there
# is no DISPLAY). Medians of --runs (default 5).
#
#   bench/record_startup.sh [build-dir] [--runs N] [--idle-secs S]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
runs=5
idle=5
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --idle-secs) idle=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
ninja -C "$build" vistrel-engine >/dev/null
engine="$build/vistrel-engine/vistrel-engine"
work=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-record-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export VISTREL_ANALYTICS_ID="" VISTREL_NO_UPDATE_CHECK=1 NO_COLOR=1

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now_ms() { date +%s%3N; }

# Waits until FILE holds TEXT; gives up after 30 s.
wait_for() {
  local file=$1 text=$2 end=$(($(now_ms) + 30000))
  until grep -q "$text" "$file" 2>/dev/null; do
    (($(now_ms) < end)) || return 1
    sleep 0.005
  done
}

one_run() {  # prints "<start ms> <stop ms> <cpu %> <rss MB>"
  local vision_flag=$1 port=$2 dir="$work/run-$port"
  mkdir -p "$dir"
  local t0 t1 t2 t3 pid
  t0=$(now_ms)
  HOME="$dir" "$engine" record --data-dir "$dir" --port "$port" --disable-audio --disable-telemetry $vision_flag \
    >"$dir/out.txt" 2>&1 &
  pid=$!
  wait_for "$dir/out.txt" "Server listening"
  t1=$(now_ms)
  local cpu=0 rss=0
  if [[ -z $vision_flag ]]; then
    sleep 2  # let the first capture settle
    local before after ticks
    before=$(awk '{print $14+$15}' "/proc/$pid/stat")
    sleep "$idle"
    after=$(awk '{print $14+$15}' "/proc/$pid/stat")
    ticks=$(getconf CLK_TCK)
    cpu=$(awk -v a="$after" -v b="$before" -v t="$ticks" -v s="$idle" 'BEGIN {printf "%.2f", (a-b)/t/s*100}')
    rss=$(awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$pid/status")
  fi
  t2=$(now_ms)
  kill -INT "$pid"
  wait "$pid" || true
  t3=$(now_ms)
  echo "$((t1 - t0)) $((t3 - t2)) $cpu $rss"
}

run_all() {
  local starts=() stops=() cpus=() rsss=() port=39200
  for _ in $(seq "$runs"); do
    read -r s e c r < <(one_run "--disable-vision" "$port"); port=$((port + 1))
    starts+=("$s"); stops+=("$e")
    read -r _ _ c r < <(one_run "" "$port"); port=$((port + 1))
    cpus+=("$c"); rsss+=("$r")
  done
  echo "start to 'Server listening' (vision off): $(printf '%s\n' "${starts[@]}" | median) ms (target < 1000)"
  echo "SIGINT to exit (vision off): $(printf '%s\n' "${stops[@]}" | median) ms (target < 3000)"
  echo "idle CPU, still screen: $(printf '%s\n' "${cpus[@]}" | median) % (target < 2)"
  echo "RSS, still screen: $(printf '%s\n' "${rsss[@]}" | median) MB (target < 150)"
}

if [[ -z ${DISPLAY:-} ]]; then
  echo "no DISPLAY: running under scripts/with-xvfb.sh" >&2
  export -f run_all one_run wait_for median now_ms
  export engine work runs idle
  "$here/scripts/with-xvfb.sh" bash -c run_all
  exit $?
fi
run_all
