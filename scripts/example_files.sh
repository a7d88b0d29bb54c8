#!/usr/bin/env bash
# Generates what the example configuration needs and git does not keep, once: a self-signed
# certificate for localhost and a demo zone whose origin is the demo server on 127.0.0.1:8090 and
# whose pages under /members/ are behind the challenge page.
set -euo pipefail
cd "$(dirname "$0")/.."
run=examples/run
mkdir -p "$run/zones" "$run/certs" "$run/cache"

if [ ! -f "$run/certs/localhost.json" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 365 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  python3 - "$tmp/cert.pem" "$tmp/key.pem" "$run/certs/localhost.json" <<'PY'
import json, os, sys
cert, key, out = sys.argv[1:]
record = {"domains": ["localhost"], "certificate": open(cert).read(), "privateKey": open(key).read()}
with open(out, "w") as f:
    json.dump(record, f, indent=2)
os.chmod(out, 0o600)
PY
  echo "generated $run/certs/localhost.json (self-signed for localhost)"
fi

if [ ! -f "$run/zones/demo.json" ]; then
  cat > "$run/zones/demo.json" <<'JSON'
{
  "zone": "demo",
  "domains": [
    "localhost"
  ],
  "upstreams": [
    {
      "server": "127.0.0.1",
      "port": 8090,
      "scheme": "http",
      "insecure": false
    }
  ],
  "rules": [
    {
      "type": "access",
      "action": "verification",
      "conditionGroups": [
        {
          "conditions": [
            {
              "selector": "path",
              "pattern": "^/members/"
            }
          ]
        }
      ]
    }
  ]
}
JSON
  echo "generated $run/zones/demo.json (origin http://127.0.0.1:8090, challenge on /members/)"
fi
