#!/usr/bin/env bash
# Sets up, builds and runs every test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
# CI clones into a new folder each time: hash paths relative to the checkout so ccache still hits.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${VISTREL_BUILD_DIR:-$here/build}
jobs=${VISTREL_JOBS:-$(nproc)}
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
cmake -S "$here" -B "$build" -G Ninja -DVISTREL_WERROR=$werror
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300 "$@"
