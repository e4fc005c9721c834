#!/usr/bin/env bash
# pipes-demo.sh [BUILD_DIR] [MINUTES] — the pipe scheduler over one "every 1m" pipe whose agent is
# the test kit's fake-pi, in a temporary data folder and HOME, on a virtual clock: prints the
# run.pid state as it changes, and after each simulated minute the execution rows and the new
# run logs. Exits 1 when fewer runs completed than minutes passed. KEEP=1 keeps the folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
minutes=${2:-3}
demo=$build/bin/pipes-demo-run
fake_pi=$here/vistrel-core/agents/testing/fake-pi
name=pipes-demo
[[ -x $demo ]] || { echo "$name: build $demo first (cmake --build build --target pipes-demo-run)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "$name: python3 is missing (fake-pi needs it)" >&2; exit 2; }

T=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-$name.XXXXXX")
cleanup() { if [[ ${KEEP:-0} == 1 ]]; then echo "$name: kept $T" >&2; else rm -rf "$T"; fi; }
trap cleanup EXIT
mkdir -p "$T/home"
HOME=$T/home "$demo" --data "$T/data" --fake-pi "$fake_pi" --minutes "$minutes" | tee "$T/out.txt"
done_runs=$(grep -c 'execution #[0-9]*: completed' <(sed -n '/after minute '"$minutes"' ---/,$p' "$T/out.txt") || true)
if ((done_runs < minutes)); then
  echo "$name: FAIL: $done_runs completed runs after $minutes minutes" >&2
  exit 1
fi
echo "$name: $done_runs runs completed in $minutes simulated minutes"
