#!/usr/bin/env bash
# Fetches the served API document (JSON, JSON in UTC and YAML) and checks each with the pinned
# outside validator (install.sh puts it in place).
#
#   scripts/openapi-check/run.sh http://127.0.0.1:3030
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
base=${1:-http://127.0.0.1:3030}
dir=$("$here/paths.sh" dir)
if [[ ! -d "$dir/node_modules/@apidevtools/swagger-parser" ]]; then
  echo "openapi: the validator is not installed; run scripts/setup.sh (or $here/install.sh)" >&2
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fetch() {  # url out content-type
  local type
  type=$(curl -sS -f -o "$2" -w '%{content_type}' "$1")
  if [[ "$type" != "$3" ]]; then
    echo "openapi: $1 answered with $type, expected $3" >&2
    exit 1
  fi
}
fetch "$base/openapi.json?timezone=utc" "$tmp/utc.json" application/json
fetch "$base/openapi.json" "$tmp/default.json" application/json
fetch "$base/openapi.yaml" "$tmp/openapi.yaml" text/yaml
python3 "$here/yaml_to_json.py" <"$tmp/openapi.yaml" >"$tmp/yaml.json"

VISTREL_OPENAPI_CHECK_DIR=$dir "$("$here/paths.sh" node)" "$here/check.mjs" \
  --golden "$root/vistrel-engine/server/tests/route_table.golden" --equal \
  "$tmp/utc.json" "$tmp/default.json" "$tmp/yaml.json"
echo "openapi: valid (json, yaml)"
