#!/usr/bin/env bash
# Pass-through over HTTP/3 against pass-through over TCP, to the same origin address: quarrow
# (pinned to CPU 0) proxies h2load's HTTP/2 requests to 127.0.0.1:PORT, where the HTTP/3 test
# server answers on UDP and the HTTPS test server (HTTP/2) on TCP, with the same /bytes/N
# answers. Run 1 has both: quarrow's upstream client takes HTTP/3. Run 2 has the TCP server
# only: the first HTTP/3 attempt is refused at once and quarrow stays on TCP. Origins and h2load
# share CPU 1. Prints req/s for 1 KiB and MB/s for 1 MiB answers and the HTTP/3 / TCP ratios.
# Never fails a build: it only prints.
#   bench/compare/h3_upstream.sh [seconds per measurement=8]
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
SECS=${1:-8}
tmp=$(mktemp -d)
pids=()
stop() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
cleanup() { for p in "${pids[@]}"; do stop "$p"; done; rm -rf "$tmp"; }
trap cleanup EXIT

openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout "$tmp/k.pem" \
  -out "$tmp/c.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_line() { for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

origin=$(free_port)
taskset -c 1 "$BUILD/tools/test_https_server" --addr "127.0.0.1:$origin" --workers 1 \
  --cert "localhost=$tmp/c.pem,$tmp/k.pem" >"$tmp/tcp.out" 2>&1 &
pids+=($!)
wait_line "$tmp/tcp.out" listening || { echo "TCP origin did not start"; exit 0; }

# h2load's figure: requests per second, or MB/s of body.
measure() {  # port path streams connections
  local out
  # No --warm-up-time: with it h2load counts none of these 1 MiB answers. The warm-up request in
  # run() has set up the upstream connection already.
  out=$(taskset -c 1 h2load -t1 -c"$4" -m"$3" -D "$SECS" "https://localhost:$1$2" 2>/dev/null)
  if [[ "$2" == /bytes/1024 ]]; then
    awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out"
  else
    awk '/^finished in/ {v=$6; u=$6; gsub("[^0-9.]", "", v);
         if (u ~ /GB/) v *= 1000; if (u ~ /KB/) v /= 1000; print v}' <<<"$out"
  fi
}

run() {  # name
  local port dir qpid
  port=$(free_port)
  dir="$tmp/$1"
  mkdir -p "$dir"
  taskset -c 0 bench/compare/quarrow_proxy.sh "$BUILD/quarrow" "$port" "$tmp/c.pem" "$tmp/k.pem" \
    "$origin" "$dir" https >"$dir/quarrow.out" 2>&1 &
  qpid=$!
  for _ in $(seq 100); do
    curl -skf -o /dev/null "https://localhost:$port/bytes/1" --resolve "localhost:$port:127.0.0.1" &&
      break
    sleep 0.1
  done
  small=$(measure "$port" /bytes/1024 10 8)
  large=$(measure "$port" /bytes/1048576 1 4)
  stop "$qpid"
  printf '%-8s %10s req/s (1 KiB)  %10s MB/s (1 MiB)\n' "$1" "$small" "$large"
  eval "${1}_small=$small ${1}_large=$large"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c 1 "$BUILD/tools/test_h3_server" --port "$origin" --workers 1 \
  --cert "localhost=$tmp/c.pem,$tmp/k.pem" >"$tmp/h3.out" 2>&1 &
h3pid=$!
pids+=($h3pid)
wait_line "$tmp/h3.out" listening || { echo "HTTP/3 origin did not start"; exit 0; }
run http3
stop "$h3pid"
run tcp
awk -v a="${http3_small:-0}" -v b="${tcp_small:-0}" -v c="${http3_large:-0}" -v d="${tcp_large:-0}" \
  'BEGIN { if (b > 0 && d > 0) printf "HTTP/3 / TCP: %.2f (1 KiB req/s), %.2f (1 MiB MB/s)\n", a / b, c / d }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
