#!/usr/bin/env bash
# Starts quarrow as the pass-through proxy of the comparison: one zone for localhost whose only
# upstream is the benchmark origin, the harness's certificate, no access log (the peers keep none).
# A seventh argument "cache" adds a cache rule for every request (the cache scenario); "ranges"
# does the same with shards of 10 MiB (the range scenario, beside nginx's 10m slices).
#   bench/compare/bench.py --scenarios proxy \
#     --quarrow-proxy-cmd 'bench/compare/quarrow_proxy.sh build/quarrow {port} {cert} {key} {origin_port} {dir}'
# "https" reaches the origin over TLS without verifying it (HTTP/3 first, TCP when the origin has
# no QUIC), as bench/compare/h3_upstream.sh does.
set -euo pipefail
bin=$(readlink -f "$1") port=$2 cert=$3 key=$4 origin_port=$5 mode=${7:-proxy}
dir=$6/quarrow-$mode-$port
rules=""
extra=""
scheme=http insecure=false
if [ "$mode" = cache ] || [ "$mode" = ranges ]; then rules=', "rules": [{"type": "cache", "action": "cache"}]'; fi
if [ "$mode" = ranges ]; then extra='cacheShardSize: "10MB"'; fi
if [ "$mode" = https ]; then scheme=https insecure=true; fi
mkdir -p "$dir/zones" "$dir/certs" "$dir/cache"
http_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$dir/config.yaml" <<YAML
httpPort: "$http_port"
httpsPort: "$port"
zonePath: $dir/zones/
certPath: $dir/certs/
cachePath: $dir/cache/
templatePath: $(dirname "$0")/../../templates/
$extra
YAML
cat > "$dir/zones/bench.json" <<JSON
{"zone": "bench", "domains": ["localhost"],
 "upstreams": [{"server": "127.0.0.1", "port": $origin_port, "scheme": "$scheme",
                "insecure": $insecure}]$rules}
JSON
python3 - "$cert" "$key" "$dir/certs/bench.json" <<'PY'
import json, os, sys
cert, key, out = sys.argv[1:]
with open(out, "w") as f:
    json.dump({"domains": ["localhost"], "certificate": open(cert).read(),
               "privateKey": open(key).read()}, f)
os.chmod(out, 0o600)
PY
cd "$dir"
exec env CONFIG_PATH="$dir/" "$bin"
