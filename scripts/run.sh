#!/usr/bin/env bash
# Sets up, builds and runs the engine; arguments go to vistrel-engine (default: record).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
build=${VISTREL_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target vistrel-engine
(($#)) || set -- record
exec "$build/vistrel-engine/vistrel-engine" "$@"
