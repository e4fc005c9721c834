#!/usr/bin/env bash
# Measures what a clean build of the tree costs: a fresh build folder, ccache off, everything built.
# Prints the CPU and wall seconds of the build, the number of translation units, and the lines each
# of them preprocesses to (`-E`, deterministic, so comparable between machines), with the ten
# heaviest. The build folder is removed at the end unless --keep is given (it then holds
# preprocessed.txt, the lines of every file).
#
#   scripts/build-cost.sh [--jobs N] [--build-dir DIR] [--source DIR] [--target T]... [--no-build]
#                         [--keep] [-- <cmake options>]
#
# --source measures another checkout (e.g. an older commit in a worktree) with this script;
# --target builds only the named targets (and what they need) instead of everything;
# --no-build only configures and preprocesses every unit (the line figures, no times).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
src=$here
build=
jobs=$(nproc)
keep=0
nobuild=0
cmake_args=()
targets=()
usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; }
while (($#)); do
  case $1 in
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    --build-dir) build=${2:?--build-dir needs a folder}; shift 2 ;;
    --build-dir=*) build=${1#--build-dir=}; shift ;;
    --source) src=$(cd "${2:?--source needs a folder}" && pwd); shift 2 ;;
    --source=*) src=$(cd "${1#--source=}" && pwd); shift ;;
    --target) targets+=("${2:?--target needs a target}"); shift 2 ;;
    --target=*) targets+=("${1#--target=}"); shift ;;
    --no-build) nobuild=1; shift ;;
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
if ((nobuild)); then
  echo "0 0 0" >"$build/time.txt"
else
  /usr/bin/time -f '%e %U %S' -o "$build/time.txt" \
    cmake --build "$build" -j "$jobs" ${targets[@]:+--target "${targets[@]}"} -- -k 0 >"$build/build.log" 2>&1 ||
    { grep -A 20 '^FAILED' "$build/build.log" | head -n 100 >&2
      echo "build-cost: build failed (log: $build/build.log, times: $build/time.txt)" >&2; keep=1; exit 1; }
fi
read -r wall user sys <"$build/time.txt"

# Preprocess every source file the build compiled: its own command with the output, the
# dependency file and -c replaced by -E to stdout. The forced include of a precompiled header is
# left out and a unity source is counted file by file, so the figures measure what each source
# includes and stay comparable whether those build options are on or off.
python3 - "$build" "$jobs" "$src" "$nobuild" <<'EOF'
import json, os, re, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

build, jobs, src, nobuild = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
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

def is_pch(path):
    return os.path.basename(path).startswith("cmake_pch")

def lines(job):
    e, file = job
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
        if a == "-include" and i + 1 < len(args) and is_pch(args[i + 1]):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD", "-Winvalid-pch") or a.startswith("-fpch"):
            continue
        if a == e["file"]:
            a = file
        out.append(a)
    p = subprocess.run(out + ["-E", "-o", "-"], cwd=e["directory"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    if file != e["file"]:
        obj = None  # one of a unity source's files: its time is the unity object's
    if p.returncode != 0:
        return file, obj, None
    return file, obj, p.stdout.count(b"\n")

def sources(e):
    # A unity source (CMake's, or a shared test program's batch) is a list of #include lines of
    # the real sources, absolute or relative to itself.
    f = os.path.join(e["directory"], e["file"])
    if re.search(r"/Unity/unity_[^/]*\.(cxx|c)$|_batches/batch_[0-9]+\.cpp$", f):
        return [os.path.normpath(os.path.join(os.path.dirname(f), i))
                for i in re.findall(r'^#include "([^"]+)"', open(f).read(), re.M)]
    return [e["file"]]

# Only what the build compiled: an entry whose object file is there (the compilations that
# make a precompiled header are counted as units but not preprocessed).
built = []
for e in entries:
    a = argv_of(e)
    o = a[a.index("-o") + 1] if "-o" in a else None
    if o and (nobuild or os.path.exists(os.path.join(e["directory"], o))):
        built.append(e)
jobs_ = [(e, f) for e in built if not is_pch(e["file"]) for f in sources(e)]
with ThreadPoolExecutor(jobs) as ex:
    res = list(ex.map(lines, jobs_))
failed = [f for f, _, n in res if n is None]
counts = sorted(n for _, _, n in res if n is not None)
if not counts:
    sys.exit("build-cost: no translation unit preprocessed")
mid = len(counts) // 2
median = counts[mid] if len(counts) % 2 else (counts[mid - 1] + counts[mid]) // 2
with open(os.path.join(build, "preprocessed.txt"), "w") as f:  # every file, for comparisons
    for file, _, n in sorted(res, key=lambda r: r[0]):
        print(n if n is not None else "-", os.path.relpath(os.path.join(build, file), src), file=f)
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
if ((nobuild == 0)); then
  echo "build cpu seconds: $cpu"
  echo "build wall seconds: $(python3 -c "print(round($wall))")"
fi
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
