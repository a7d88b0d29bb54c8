#!/usr/bin/env bash
# HTTP/3 side-by-side: requests per second and MB/s over one QUIC connection driven by gtlsclient,
# against our Http3Server (tests/tools/test_h3_server, one worker) and against caddy's HTTP/3.
# The server is pinned to CPU 0 and the client to CPU 1. Never fails a build: it only prints.
#   bench/h3_bench.sh [requests=50000] [download_mib=100]
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
REQS=${1:-50000}
MIB=${2:-100}
TOOL=$BUILD/tools/test_h3_server
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$tmp"; }
trap cleanup EXIT

openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout "$tmp/k.pem" \
  -out "$tmp/c.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# seconds for one gtlsclient run
timed() {
  local start end
  start=$(date +%s.%N)
  timeout 300 taskset -c 1 gtlsclient -q --exit-on-all-streams-close "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run_pair() {  # name port small_path server_pid
  local name=$1 port=$2 path=$3 pid=$4
  local t_small before after
  before=$(cpu_ticks "$pid")
  t_small=$(timed -n "$REQS" localhost "$port" "https://localhost:$port$path")
  after=$(cpu_ticks "$pid")
  printf '%-8s %8.0f requests/s (%d requests, one connection), server CPU %.1f us/request\n' \
    "$name" "$(echo "$REQS / $t_small" | bc -l)" "$REQS" \
    "$(echo "($after - $before) * 10000 / $REQS" | bc -l)"
}

# Our server.
"$TOOL" --workers 1 --cert "localhost=$tmp/c.pem,$tmp/k.pem" > "$tmp/q.out" 2>/dev/null &
qpid=$!; pids+=($qpid)
for _ in $(seq 100); do grep -q listening "$tmp/q.out" && break; sleep 0.05; done
qport=$(awk '/listening/ {print $2}' "$tmp/q.out")
taskset -pc 0 "$qpid" >/dev/null
for t in /proc/$qpid/task/*; do taskset -pc 0 "${t##*/}" >/dev/null; done
run_pair quarrow "$qport" /hello "$qpid"
mkdir -p "$tmp/dl"
t=$(timed --download "$tmp/dl" localhost "$qport" "https://localhost:$qport/bytes/$((MIB << 20))")
printf '%-8s %8.1f MB/s (%d MiB download)\n' quarrow "$(echo "$MIB * 1.048576 / $t" | bc -l)" "$MIB"

# caddy, serving the same small body over HTTP/3 only.
if command -v caddy >/dev/null; then
  cport=$(free_port)
  head -c $((MIB << 20)) /dev/zero > "$tmp/big"
  cat > "$tmp/Caddyfile" <<CADDY
{
	admin off
	auto_https off
	servers {
		protocols h3
	}
}
https://localhost:$cport {
	tls $tmp/c.pem $tmp/k.pem
	handle /hello {
		respond "hello localhost /hello" 200
	}
	handle /big {
		root * $tmp
		file_server
	}
}
CADDY
  XDG_DATA_HOME=$tmp XDG_CONFIG_HOME=$tmp taskset -c 0 caddy run --config "$tmp/Caddyfile" --adapter caddyfile > "$tmp/caddy.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "serving initial configuration" "$tmp/caddy.log" && break; sleep 0.05; done
  cpid=$(pgrep -n -f "$tmp/Caddyfile")
  if [ -z "$cpid" ]; then echo "caddy did not start:"; tail -3 "$tmp/caddy.log"; exit 0; fi
  run_pair caddy "$cport" /hello "$cpid"
  t=$(timed --download "$tmp/dl" localhost "$cport" "https://localhost:$cport/big")
  printf '%-8s %8.1f MB/s (%d MiB download)\n' caddy "$(echo "$MIB * 1.048576 / $t" | bc -l)" "$MIB"
fi
