#!/usr/bin/env bash
# Two engines of one account through the fake cloud (the steps and checks of scripts/sync-demo.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
exec "$here/scripts/sync-demo.sh" "$@"
