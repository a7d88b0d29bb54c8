#!/usr/bin/env bash
# Builds quarrow (optimised) and runs it on the example configuration in examples/, with a demo
# origin serving examples/site/ on 127.0.0.1:8090. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target quarrow
bash scripts/example_files.sh

python3 -m http.server 8090 --bind 127.0.0.1 --directory examples/site \
  >examples/run/origin.log 2>&1 &
origin=$!
trap 'kill "$origin" 2>/dev/null || true' EXIT

# The configuration directory must end in "/": the file name is appended as it is.
CONFIG_PATH=$PWD/examples/ build/quarrow &
quarrow=$!
trap 'kill -TERM "$quarrow" 2>/dev/null || true' INT TERM
echo "quarrow running (pid $quarrow): try curl -k https://localhost:8443/ ; Ctrl-C stops it"
status=0
wait "$quarrow" || status=$?
# A trapped signal interrupts the first wait; the second one waits for the orderly stop.
if kill -0 "$quarrow" 2>/dev/null; then
  status=0
  wait "$quarrow" || status=$?
fi
exit "$status"
