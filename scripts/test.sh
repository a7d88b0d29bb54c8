#!/usr/bin/env bash
# Installs what is missing, builds quarrow and its tests, and runs every test through ctest.
#   scripts/test.sh          optimised build in build/
#   scripts/test.sh asan     address and undefined-behaviour sanitizers in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
bash scripts/setup.sh
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
