#!/usr/bin/env bash
# link_closure.sh PROGRAM...: fails when a helper program holds a symbol of the engine's own
# libraries; the helpers link only the screen layer and the core helpers.
set -uo pipefail
status=0
for prog in "$@"; do
  symbols=$(nm -C "$prog") || { echo "cannot read $prog"; exit 1; }
  if ! grep -q 'vistrel::sck_capture::' <<<"$symbols"; then
    echo "$prog: no screen-layer symbols; the check would prove nothing"
    status=1
  fi
  if found=$(grep -E 'vistrel::(engine|db|secrets|vault|a11y)::' <<<"$symbols"); then
    echo "$prog links the engine:"
    head -20 <<<"$found"
    status=1
  fi
done
exit "$status"
