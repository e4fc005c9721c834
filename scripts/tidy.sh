#!/usr/bin/env bash
# Runs clang-tidy (the naming rules in .clang-tidy) on the given sources of a configured build.
#   scripts/tidy.sh [--build DIR] <file.cpp>...
# The build's commands are GCC's: the precompiled header and -std=c++23 are swapped for what clang
# reads, and clang is told it has the concepts level libstdc++'s <expected> asks for.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
if [[ ${1:-} == --build ]]; then build=$(cd "${2:?--build needs a folder}" && pwd); shift 2; fi
(($#)) || { echo "usage: scripts/tidy.sh [--build DIR] <file.cpp>..." >&2; exit 2; }
[[ -f $build/compile_commands.json ]] || { echo "tidy: no $build/compile_commands.json (configure first)" >&2; exit 2; }
tidy=${CLANG_TIDY:-clang-tidy-16}
command -v "$tidy" >/dev/null || { echo "tidy: $tidy not found (scripts/setup.sh installs it)" >&2; exit 2; }
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, re, sys
out = []
for e in json.load(open(sys.argv[1])):
    c = re.sub(r'-include \S+cmake_pch\.hxx', '', e['command'])
    c = c.replace('-std=c++23', '-std=c++2b').replace('-Werror=invalid-pch', '').replace('-Winvalid-pch', '')
    e['command'] = c
    out.append(e)
json.dump(out, open(sys.argv[2], 'w'))
PY
exec "$tidy" -p "$db" --quiet --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L "$@"
