#!/usr/bin/env bash
# Installs the pinned coding agent of pipes and the script runtime it runs under into
# $VISTREL_DEPS_DIR/pi-agent (or $1): `npm ci` from the committed package-lock.json, which checks
# every tarball against the lock's sha512, with install scripts off. Then the entry must report
# the pinned version under the pinned bun. Nothing is fetched at build or run time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
deps=${VISTREL_DEPS_DIR:-$root/.deps}
dir=${1:-$deps/pi-agent}
want_version=0.75.4
stamp=$dir/.installed-$(sha256sum "$here/package-lock.json" "$here/package.json" | sha256sum | cut -c1-16)
[[ -f "$stamp" ]] && exit 0
echo "pi-agent: installing into $dir" >&2
mkdir -p "$dir"
cp "$here/package.json" "$here/package-lock.json" "$dir/"
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --silent)
bun=$dir/node_modules/@oven/bun-linux-x64-baseline/bin/bun
entry=$dir/node_modules/@earendil-works/pi-coding-agent/dist/cli.js
chmod +x "$bun"
got=$(HOME=$(mktemp -d) "$bun" "$entry" --version 2>&1 | tail -n 1 | tr -d '[:space:]')
if [[ "$got" != "$want_version" ]]; then
  echo "pi-agent: the entry reports '$got', expected $want_version" >&2
  exit 1
fi
rm -f "$dir"/.installed-*
touch "$stamp"
