#!/usr/bin/env bash
# Sets up, builds and runs the engine; arguments go to vistrel-engine (default: record).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
# CI clones into a new folder each time: hash paths relative to the checkout so ccache still hits.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${VISTREL_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target vistrel-engine
(($#)) || set -- record
exec "$build/vistrel-engine/vistrel-engine" "$@"
