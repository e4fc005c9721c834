#!/usr/bin/env bash
# Where the validator lives: `paths.sh dir` (its install folder) or `paths.sh node` (the Node to run it with).
set -euo pipefail
cache=${VISTREL_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vistrel/npm}
dir=$cache/openapi-check
case "${1:-}" in
  dir) echo "$dir" ;;
  node) if [[ -x "$dir/node/bin/node" ]]; then echo "$dir/node/bin/node"; else command -v node; fi ;;
  *) echo "usage: paths.sh dir|node" >&2; exit 2 ;;
esac
