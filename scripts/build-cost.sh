#!/usr/bin/env bash
# Measures what a clean build of the tree costs: a fresh build folder, ccache off, everything built.
# Prints the CPU and wall seconds of the build, the number of translation units, and the lines each
# of them preprocesses to (`-E`, deterministic, so comparable between machines), with the ten
# heaviest. The build folder is removed at the end unless --keep is given.
#
#   scripts/build-cost.sh [--jobs N] [--build-dir DIR] [--source DIR] [--keep] [-- <cmake options>]
#
# --source measures another checkout (e.g. an older commit in a worktree) with this script.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
src=$here
build=
jobs=$(nproc)
keep=0
cmake_args=()
usage() { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; }
while (($#)); do
  case $1 in
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    --build-dir) build=${2:?--build-dir needs a folder}; shift 2 ;;
    --build-dir=*) build=${1#--build-dir=}; shift ;;
    --source) src=$(cd "${2:?--source needs a folder}" && pwd); shift 2 ;;
    --source=*) src=$(cd "${1#--source=}" && pwd); shift ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; cmake_args=("$@"); break ;;
    *) echo "build-cost: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "build-cost: --jobs wants a positive number, not '$jobs'" >&2; exit 2; }
[[ -f $src/CMakeLists.txt ]] || { echo "build-cost: $src holds no CMakeLists.txt" >&2; exit 2; }
build=${build:-$src/build-cost}
mkdir -p "$(dirname "$build")"
build=$(cd "$(dirname "$build")" && pwd)/$(basename "$build")

# The main build folder holds the developer's configured, ccache-warm build: measuring in it would
# wipe it, and the figures would not be those of a clean build.
main_build=$(realpath -m "$src/build")
cwd=$(pwd -P)
if [[ $(realpath -m "$build") == "$main_build" ]]; then
  echo "build-cost: refusing to use the main build folder $main_build; it measures in a folder of its own (default $src/build-cost, or --build-dir)" >&2
  exit 2
fi
if [[ $cwd == "$main_build" || $cwd == "$main_build"/* ]]; then
  echo "build-cost: refusing to run inside the main build folder $main_build; run it from the source tree (it builds in $build)" >&2
  exit 2
fi
# Only a folder this script made is ever reused or removed.
marker=.vistrel-build-cost
if [[ -e $build && ! -e $build/$marker ]] && [[ -n $(ls -A "$build" 2>/dev/null) ]]; then
  echo "build-cost: $build exists and was not made by this script; pick another --build-dir" >&2
  exit 2
fi
rm -rf "$build"
mkdir -p "$build"
touch "$build/$marker"
cleanup() { if ((keep == 0)); then rm -rf "$build"; fi; }
trap cleanup EXIT

export CCACHE_DISABLE=1
echo "build-cost: source $src, build folder $build, $jobs jobs, ccache off" >&2
cmake -S "$src" -B "$build" -G Ninja -DVISTREL_WERROR=ON \
  -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER= "${cmake_args[@]}" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; echo "build-cost: configure failed" >&2; exit 1; }

# user+sys of every process the build waited for (compilers, linkers, generators).
/usr/bin/time -f '%e %U %S' -o "$build/time.txt" cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -n 50 "$build/build.log" >&2; echo "build-cost: build failed (log: $build/build.log)" >&2; keep=1; exit 1; }
read -r wall user sys <"$build/time.txt"

# Preprocess every translation unit the build compiled: its own command with the output, the
# dependency file and -c replaced by -E to stdout. Precompiled headers are not read by -E, so a
# unit counts the full text of what it includes either way.
python3 - "$build" "$jobs" "$src" <<'EOF'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

build, jobs, src = sys.argv[1], int(sys.argv[2]), sys.argv[3]
entries = json.load(open(os.path.join(build, "compile_commands.json")))
log = {}
try:  # .ninja_log: start end mtime output hash, milliseconds; the last line of an output wins
    for line in open(os.path.join(build, ".ninja_log")):
        f = line.rstrip("\n").split("\t")
        if len(f) == 5 and f[0].isdigit():
            log[f[3]] = (int(f[1]) - int(f[0])) / 1000
except OSError:
    pass

def argv_of(e):
    return e["arguments"] if "arguments" in e else shlex.split(e["command"])

def lines(e):
    args, out, skip = argv_of(e), [], False
    obj = None
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            if a == "-o":
                obj = args[i + 1]
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD", "-Winvalid-pch") or a.startswith("-fpch"):
            continue
        out.append(a)
    p = subprocess.run(out + ["-E", "-o", "-"], cwd=e["directory"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    if p.returncode != 0:
        return e["file"], obj, None
    return e["file"], obj, p.stdout.count(b"\n")

# Only what the build compiled: an entry whose object file is there.
built = []
for e in entries:
    a = argv_of(e)
    o = a[a.index("-o") + 1] if "-o" in a else None
    if o and os.path.exists(os.path.join(e["directory"], o)):
        built.append(e)
with ThreadPoolExecutor(jobs) as ex:
    res = list(ex.map(lines, built))
failed = [f for f, _, n in res if n is None]
counts = sorted(n for _, _, n in res if n is not None)
if not counts:
    sys.exit("build-cost: no translation unit preprocessed")
mid = len(counts) // 2
median = counts[mid] if len(counts) % 2 else (counts[mid - 1] + counts[mid]) // 2
with open(os.path.join(build, "pp.txt"), "w") as f:
    print(len(built), median, sum(counts), len(failed), file=f)
    for file, obj, n in sorted((r for r in res if r[2] is not None), key=lambda r: -r[2])[:10]:
        secs = log.get(obj)
        print(n, "%.1f" % secs if secs is not None else "-", os.path.relpath(os.path.join(build, file), src), file=f)
    for file in failed:
        print("failed", file, file=f)
EOF

{ read -r tus median total failed; mapfile -t rest; } <"$build/pp.txt"
cpu=$(python3 -c "print(round($user + $sys))")
echo "build cpu seconds: $cpu"
echo "build wall seconds: $(python3 -c "print(round($wall))")"
echo "translation units: $tus"
echo "preprocessed lines median: $median"
echo "preprocessed lines total: $total"
echo "heaviest translation units (preprocessed lines, compile seconds, file):"
for l in "${rest[@]}"; do
  [[ $l == failed* ]] && continue
  read -r n s f <<<"$l"
  printf '  %9s  %6s  %s\n' "$n" "$s" "$f"
done
if ((failed > 0)); then
  echo "build-cost: $failed translation units did not preprocess:" >&2
  printf '%s\n' "${rest[@]}" | grep '^failed' >&2
fi
