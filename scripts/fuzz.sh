#!/usr/bin/env bash
# Fuzzes one harness of tests/fuzz with libFuzzer (clang, address and undefined-behaviour
# sanitizers), at the lowest priority so it never slows a build.
#   scripts/fuzz.sh NAME [SECONDS]      e.g. scripts/fuzz.sh http1_server 1800
# New inputs collect in build-fuzz/corpus/NAME (seeded from tests/fuzz/NAME/corpus); a crash or
# hang is written to build-fuzz/artifacts/NAME/. To keep what widened coverage as regression
# inputs, merge it into the committed corpus:
#   build-fuzz/fuzz/fuzz_NAME -merge=1 tests/fuzz/NAME/corpus build-fuzz/corpus/NAME
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/fuzz.sh NAME [SECONDS]}
seconds=${2:-600}
[ -d "tests/fuzz/$name/corpus" ] || { echo "no harness tests/fuzz/$name" >&2; exit 2; }
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target "fuzz_$name"
mkdir -p "build-fuzz/corpus/$name" "build-fuzz/artifacts/$name"
# Undefined behaviour stops the run like a crash does, so the input that caused it is kept.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec nice -n 19 "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=120 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name/" \
  "build-fuzz/corpus/$name" "tests/fuzz/$name/corpus"
