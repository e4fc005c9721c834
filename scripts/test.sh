#!/usr/bin/env bash
# Sets up, builds and runs every test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
# CI clones into a new folder each time: hash paths relative to the checkout so ccache still hits.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Users of a precompiled header are cached only with these (ccache's manual; the CMake launcher
# sets the same for builds started by hand).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
build=${VISTREL_BUILD_DIR:-$here/build}
jobs=${VISTREL_JOBS:-$(nproc)}
werror=OFF
verify=OFF
bench=ON
# CI also proves that every public header compiles on its own. No test runs the benchmark
# programs, so CI does not build them (VISTREL_BUILD_BENCH=ON builds them there too); a
# developer's configure still does.
[[ -n "${CI:-}" ]] && werror=ON verify=ON bench=${VISTREL_BUILD_BENCH:-OFF}
# and that the files the change touches are formatted (VISTREL_FORMAT_BASE: the commit to compare with).
if [[ -n "${CI:-}" ]]; then
  "$here/scripts/format-check.sh" ${VISTREL_FORMAT_BASE:+"$VISTREL_FORMAT_BASE"}
fi
cmake -S "$here" -B "$build" -G Ninja -DVISTREL_WERROR=$werror -DCMAKE_VERIFY_INTERFACE_HEADER_SETS=$verify \
  -DVISTREL_BUILD_BENCH=$bench
cmake --build "$build" -j "$jobs"
if [[ $verify == ON ]]; then
  cmake --build "$build" -j "$jobs" --target all_verify_interface_header_sets
fi
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300 "$@"
