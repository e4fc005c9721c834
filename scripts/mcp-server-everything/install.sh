#!/usr/bin/env bash
# Installs the pinned reference MCP server the MCP client suites talk to into
# .deps/node/mcp-server-everything (or $1): `npm ci` from the committed package-lock.json, which
# checks every tarball against the lock's sha512, with install scripts off.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
dir=${1:-$root/.deps/node/mcp-server-everything}
stamp=$dir/.installed-$(sha256sum "$here/package-lock.json" "$here/package.json" | sha256sum | cut -c1-16)
[[ -f "$stamp" ]] && exit 0
echo "mcp-server-everything: installing into $dir" >&2
mkdir -p "$dir"
cp "$here/package.json" "$here/package-lock.json" "$dir/"
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --silent)
rm -f "$dir"/.installed-*
touch "$stamp"
