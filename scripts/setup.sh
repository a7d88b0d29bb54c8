#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and running quarrow need, and
# the npm package of the browser test.
# Idempotent: a machine that already has them all is left as it is.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache mold clang-format clang-14 libclang-rt-14-dev
  # libraries
  android-libboringssl-dev libboost1.81-dev libexpected-dev libnghttp2-dev libngtcp2-dev
  libnghttp3-dev libyaml-cpp-dev nlohmann-json3-dev libre2-dev libmaxminddb-dev libzstd-dev
  libxxhash-dev zlib1g-dev libc-ares-dev libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev
  # MaxMind test databases: written by the Perl writer, cross-checked with mmdblookup
  libmaxmind-db-writer-perl mmdb-bin
  # real peers for tests and benchmarks
  curl nghttp2-client nghttp2-server ngtcp2-client ngtcp2-server android-boringssl
  python3 python3-websockets python3-cryptography pebble chromium prometheus wrk nginx haproxy caddy procps iproute2
  zstd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm run the OpenAPI validator of the API tests. A machine may already have them from
# another source (whose nodejs bundles npm and conflicts with Debian's npm): keep those.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
# The browser test drives Debian's Chromium with Playwright from npm: the locked package only, no
# browser download of its own. npm ci reuses its cache when the registry cannot be reached.
install_browser_driver() {
  local dir
  dir="$(dirname "$0")/../tests/browser"
  [ -d "$dir/node_modules/playwright-core" ] && return 0
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --prefer-offline \
    --loglevel=error)
}

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_driver
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
# Packaged daemons (nginx, haproxy, caddy, prometheus) must not start on install: tests and
# benchmarks start their own copies on free loopback ports.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  made_policy=1
fi
trap '[ $made_policy -eq 1 ] && $SUDO rm -f "$policy"' EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_browser_driver
