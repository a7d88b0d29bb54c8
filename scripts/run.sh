#!/usr/bin/env bash
# Builds quarrow (optimised) and runs it on the example configuration in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target quarrow
export CONFIG_PATH=$PWD/examples/
exec build/quarrow
