#!/usr/bin/env bash
# The served document against the outside validator, over real sockets: the demo server on a
# free port, run.sh on it, then the negative fixtures, each of which must fail.
#
#   validate-test.sh <http_server_demo binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
demo=$1
dir=$("$here/paths.sh" dir)
if [[ ! -d "$dir/node_modules/@apidevtools/swagger-parser" ]]; then
  echo "openapi: the validator is not installed; run scripts/setup.sh" >&2
  exit 77
fi
tmp=$(mktemp -d)
# Made here: the background job opens it only once it runs, and the loop below reads it at once.
: >"$tmp/demo.out"
"$demo" --port 0 >"$tmp/demo.out" 2>&1 &
demo_pid=$!
trap 'kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT

address=
for _ in $(seq 100); do
  address=$(sed -n 's/^Server listening on \(.*\)$/\1/p' "$tmp/demo.out")
  [[ -n "$address" ]] && break
  kill -0 "$demo_pid" 2>/dev/null || { cat "$tmp/demo.out" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$address" ]] || { echo "openapi: the demo did not start" >&2; exit 1; }

out=$("$here/run.sh" "http://$address")
echo "$out"
[[ "$out" == "openapi: valid (json, yaml)" ]]

# Each fixture holds one fault the check must catch.
node=$("$here/paths.sh" node)
python3 "$here/yaml_to_json.py" <"$here/fixtures/plain-off.yaml" >"$tmp/plain-off.json"
for f in "$here/fixtures/duplicate-id.json" "$here/fixtures/dangling-ref.json" "$here/fixtures/path-template.json" \
  "$tmp/plain-off.json"; do
  if VISTREL_OPENAPI_CHECK_DIR=$dir "$node" "$here/check.mjs" "$f" 2>"$tmp/err"; then
    echo "openapi: $(basename "$f") passed the check, but holds a fault" >&2
    exit 1
  fi
  echo "rejected $(basename "$f"): $(head -1 "$tmp/err")"
done
