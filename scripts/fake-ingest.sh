#!/usr/bin/env bash
# A loopback analytics ingest on PORT that prints every event it receives, one JSON line each.
#   scripts/fake-ingest.sh 8765 &
#   VISTREL_ANALYTICS_BASE_URL=http://127.0.0.1:8765 VISTREL_ANALYTICS_PROJECT_KEY=test-key scripts/run-engine.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
port=${1:?usage: fake-ingest.sh PORT}
exec python3 "$here/vistrel-engine/tests/fakes/fake_ingest.py" --port "$port"
