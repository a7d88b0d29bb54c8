#!/usr/bin/env bash
# Pass-through over HTTP/3 against pass-through over TCP, to the same origin address: quarrow
# (pinned to CPU 0) proxies h2load's HTTP/2 requests to 127.0.0.1:PORT, where the HTTP/3 test
# server answers on UDP and the HTTPS test server (HTTP/2) on TCP, with the same /bytes/N
# answers. An HTTP/3 run has both: quarrow's upstream client takes HTTP/3. A TCP run has the TCP
# server only: the first HTTP/3 attempt is refused at once and quarrow stays on TCP. Prints req/s
# for 1 KiB and MB/s for 1 MiB answers and the HTTP/3 / TCP ratios.
# The origin has CPU 1 to itself and h2load shares CPU 0 with quarrow (H2LOAD_CPU=1 puts h2load
# beside the origin instead). What is compared is quarrow's upstream client, and a QUIC origin
# needs far more CPU than a TCP one: on a core shared with h2load it waited for that core much of
# the time, so an HTTP/3 run measured the origin's QUIC cost and went up and down with it.
# Each round has one run of each kind, in alternating order, and the ratios come from the
# medians over the rounds: on a shared machine the load drifts from one run to the next, and a
# single pair of runs measured in a fixed order carries that drift into the ratio. Each
# measurement also prints the CPU share quarrow and the origin got, which tells a run that was
# starved (both low) from one limited by the origin (its share near a whole core), how long each
# waited, runnable, for its core ("waited", a share of the measurement's time) and what the rest of
# the machine took of the origin's core ("CPU 1 besides"). A low share with a long wait is a run
# the machine's other load slowed down: QUIC acknowledges and grants flow-control credit in the
# processes themselves, so one kept off its core stalls its peer, where TCP goes on in the kernel;
# such rounds measure the neighbours, not the client.
# Never fails a build: it only prints.
#   [H2LOAD_CPU=1] bench/compare/h3_upstream.sh [seconds per measurement=5] [rounds=3]
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
SECS=${1:-5}
ROUNDS=${2:-3}
H2LOAD_CPU=${H2LOAD_CPU:-0}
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
tcp_pid=$!
pids+=($tcp_pid)
wait_line "$tmp/tcp.out" listening || { echo "TCP origin did not start"; exit 0; }

# h2load's figure: requests per second, or MB/s of body.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Nanoseconds the process's threads waited, runnable, for a core.
waited() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $2 } END { printf "%.0f\n", s }'; }
# Ticks CPU 1 was busy (user, nice, system, interrupts).
busy1() { awk '$1 == "cpu1" { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
measure() {  # port path streams connections quarrow_pid origin_pid
  local out q0 o0 q1 o1 hz qw0 ow0 qw1 ow1 b0 b1
  hz=$(getconf CLK_TCK)
  q0=$(ticks "$5") o0=$(ticks "$6") qw0=$(waited "$5") ow0=$(waited "$6") b0=$(busy1)
  # No --warm-up-time: with it h2load counts none of these 1 MiB answers. The warm-up request in
  # run() has set up the upstream connection already.
  out=$(taskset -c "$H2LOAD_CPU" h2load -t1 -c"$4" -m"$3" -D "$SECS" "https://localhost:$1$2" 2>/dev/null)
  q1=$(ticks "$5") o1=$(ticks "$6") qw1=$(waited "$5") ow1=$(waited "$6") b1=$(busy1)
  awk -v q=$((q1 - q0)) -v o=$((o1 - o0)) -v t="$SECS" -v hz="$hz" -v qw=$((qw1 - qw0)) \
    -v ow=$((ow1 - ow0)) -v b=$((b1 - b0)) \
    'BEGIN { printf "quarrow %d%% waited %d%%, origin %d%% waited %d%%, CPU 1 besides %d%%",
             100 * q / hz / t, qw / t / 1e7, 100 * o / hz / t, ow / t / 1e7,
             100 * (b - o) / hz / t }' >&2
  if [[ "$2" == /bytes/1024 ]]; then
    awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out"
  else
    awk '/^finished in/ {v=$6; u=$6; gsub("[^0-9.]", "", v);
         if (u ~ /GB/) v *= 1000; if (u ~ /KB/) v /= 1000; print v}' <<<"$out"
  fi
}

run() {  # kind (http3 or tcp); sets <kind>_small and <kind>_large
  local port dir qpid opid cpu_small cpu_large
  opid=$tcp_pid
  if [[ $1 == http3 ]]; then
    taskset -c 1 "$BUILD/tools/test_h3_server" --port "$origin" --workers 1 \
      --cert "localhost=$tmp/c.pem,$tmp/k.pem" >"$tmp/h3.out" 2>&1 &
    opid=$!
    pids+=($opid)
    wait_line "$tmp/h3.out" listening || { echo "HTTP/3 origin did not start"; exit 0; }
  fi
  port=$(free_port)
  dir="$tmp/$1-$round"
  mkdir -p "$dir"
  taskset -c 0 bench/compare/quarrow_proxy.sh "$BUILD/quarrow" "$port" "$tmp/c.pem" "$tmp/k.pem" \
    "$origin" "$dir" https >"$dir/quarrow.out" 2>&1 &
  qpid=$!
  for _ in $(seq 100); do
    curl -skf -o /dev/null "https://localhost:$port/bytes/1" --resolve "localhost:$port:127.0.0.1" &&
      break
    sleep 0.1
  done
  small=$(measure "$port" /bytes/1024 10 8 "$qpid" "$opid" 2>"$tmp/cpu")
  cpu_small=$(cat "$tmp/cpu")
  large=$(measure "$port" /bytes/1048576 1 4 "$qpid" "$opid" 2>"$tmp/cpu")
  cpu_large=$(cat "$tmp/cpu")
  stop "$qpid"
  [[ $1 == http3 ]] && stop "$opid"
  printf '%-6s %10s req/s (1 KiB; %s)\n       %10s MB/s  (1 MiB; %s)\n' "$1" "$small" \
    "$cpu_small" "$large" "$cpu_large"
  printf -v "${1}_small" '%s' "${small:-0}"
  printf -v "${1}_large" '%s' "${large:-0}"
}

median() { grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios_small="" ratios_large=""
for round in $(seq "$ROUNDS"); do
  if ((round % 2)); then order="http3 tcp"; else order="tcp http3"; fi
  for kind in $order; do run "$kind"; done
  r=$(awk -v a="$http3_small" -v b="$tcp_small" -v c="$http3_large" -v d="$tcp_large" \
    'BEGIN { if (b > 0 && d > 0) printf "%.2f %.2f", a / b, c / d }')
  [[ -n $r ]] || continue
  echo "round $round: HTTP/3 / TCP: ${r% *} (1 KiB req/s), ${r#* } (1 MiB MB/s)"
  ratios_small+="${r% *}"$'\n' ratios_large+="${r#* }"$'\n'
done
printf 'HTTP/3 / TCP, median of %s rounds: %s (1 KiB req/s), %s (1 MiB MB/s)\n' "$ROUNDS" \
  "$(median <<<"$ratios_small")" "$(median <<<"$ratios_large")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
