#!/usr/bin/env bash
# Installs what is missing, builds quarrow and its tests, and runs every test through ctest.
#   scripts/test.sh          optimised build in build/
#   scripts/test.sh asan     address and undefined-behaviour sanitizers in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}

# Build with the tree seen at one fixed path (a private mount namespace), so the compiler cache
# serves every clone and work tree of the project alike: the precompiled header and the compile
# commands name that path, not the clone's. Where namespaces are not allowed, build in place.
fixed=/work/q
if [ -z "${QUARROW_IN_FIXED_PATH:-}" ] && mkdir -p "$fixed" 2>/dev/null &&
  unshare -m sh -c "mount --bind '$PWD' '$fixed'" 2>/dev/null; then
  exec unshare -m bash -c 'mount --bind "$1" "$2" && cd "$2" && QUARROW_IN_FIXED_PATH=1 exec scripts/test.sh "$3"' \
    _ "$PWD" "$fixed" "$preset"
fi

bash scripts/setup.sh
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
