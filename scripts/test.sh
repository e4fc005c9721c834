#!/usr/bin/env bash
# Sets up, builds and runs every test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
build=${VISTREL_BUILD_DIR:-$here/build}
jobs=${VISTREL_JOBS:-$(nproc)}
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
cmake -S "$here" -B "$build" -G Ninja -DVISTREL_WERROR=$werror
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300 "$@"
