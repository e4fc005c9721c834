#!/usr/bin/env bash
# Checks that the C++ files a change touches are formatted as .clang-format says.
#   scripts/format-check.sh [BASE]   files changed from BASE to the working tree
#                                    (default: the head commit's first parent, so a merge
#                                    checks everything it brings; every file when there is none)
#   scripts/format-check.sh --all    every file
# Prints the files that differ with clang-format's own diagnostics, and exits 1 if any does.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cf=${CLANG_FORMAT:-clang-format-16}
command -v "$cf" >/dev/null || { echo "format-check: $cf not found (scripts/setup.sh installs it)" >&2; exit 2; }

pattern=('*.cpp' '*.hpp' '*.h' '*.cc')
if [[ ${1:-} == --all ]]; then
  mapfile -t files < <(git ls-files -- "${pattern[@]}")
else
  base=${1:-}
  if [[ -z $base ]]; then
    base=$(git rev-parse -q --verify 'HEAD^1' || true)
  fi
  if [[ -z $base ]]; then
    mapfile -t files < <(git ls-files -- "${pattern[@]}")
  else
    git rev-parse -q --verify "$base^{commit}" >/dev/null || { echo "format-check: '$base' is not a commit" >&2; exit 2; }
    mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- "${pattern[@]}")
  fi
fi

bad=0
for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  if ! "$cf" --dry-run -Werror "$f" 2>/tmp/format-check.$$; then
    bad=$((bad + 1))
    head -20 /tmp/format-check.$$ >&2
  fi
done
rm -f /tmp/format-check.$$
if ((bad)); then
  echo "format-check: $bad of ${#files[@]} files are not formatted; run: $cf -i <file>" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted" >&2
