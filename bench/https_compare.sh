#!/usr/bin/env bash
# Side-by-side HTTPS benchmark: quarrow's server platform (tests/tools/test_https_server) against
# nginx and HAProxy from Debian, same machine, same run. Every server is pinned to CPU 0 with one
# worker, the load generators to CPU 1. Each figure is the median of RUNS runs.
#
#   bench/https_compare.sh [build-dir]   (RUNS=3 DURATION=10 CONNS="1000 10000" MEM_RUNS=$RUNS)
#
# Figures: full TLS 1.3 handshakes per second (ECDSA P-256, one request per connection, wrk with
# "Connection: close"); tiny responses per second over HTTP/1.1 keep-alive (wrk -c32) and HTTP/2
# (h2load -c32 -m10); resident memory per idle TLS keep-alive connection. Never fails the build.
set -u
shopt -s lastpipe

BUILD=${1:-build}
TOOL=$BUILD/tools/test_https_server
RUNS=${RUNS:-3}
DUR=${DURATION:-10}
CONNS=${CONNS:-"1000 10000"}
MEM_RUNS=${MEM_RUNS:-$RUNS}
SERVER_CPU=0
LOAD_CPU=1
HERE=$(cd "$(dirname "$0")" && pwd)
TMP=$(mktemp -d /tmp/https-bench-XXXXXX)
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

[ -x "$TOOL" ] || { echo "missing $TOOL: build it first"; exit 0; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null

openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout "$TMP/k.pem" \
  -out "$TMP/c.pem" -days 30 -subj /CN=a.test -addext subjectAltName=DNS:a.test 2>/dev/null
cat "$TMP/c.pem" "$TMP/k.pem" > "$TMP/both.pem"
BODY='hello world\n'

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# start_<server> PORT: starts it pinned, sets SERVER_PID (the process serving connections).
start_quarrow() {
  taskset -c $SERVER_CPU "$TOOL" --addr "127.0.0.1:$1" --workers 1 --cert "default=$TMP/c.pem,$TMP/k.pem" \
    --idle 300s > "$TMP/quarrow.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_port "$1"
}

start_nginx() {
  mkdir -p "$TMP/nginx"
  cat > "$TMP/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  client_body_temp_path $TMP/nginx;
  proxy_temp_path $TMP/nginx;
  fastcgi_temp_path $TMP/nginx;
  uwsgi_temp_path $TMP/nginx;
  scgi_temp_path $TMP/nginx;
  server {
    listen 127.0.0.1:$1 ssl http2;
    ssl_certificate $TMP/c.pem;
    ssl_certificate_key $TMP/k.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { return 200 "$BODY"; }
  }
}
EOF
  taskset -c $SERVER_CPU nginx -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx" -g 'daemon off;' 2>/dev/null &
  local master=$!
  PIDS+=("$master")
  wait_port "$1"
  SERVER_PID=$(pgrep -P "$master" | head -1)
}

start_haproxy() {
  cat > "$TMP/haproxy.cfg" <<EOF
global
  nbthread 1
  ulimit-n 20000
  maxconn 9980
defaults
  mode http
  timeout client 300s
  timeout http-keep-alive 300s
  timeout connect 5s
  timeout server 5s
frontend fe
  bind 127.0.0.1:$1 ssl crt $TMP/both.pem alpn h2,http/1.1
  http-request return status 200 content-type text/plain string "hello world\n"
EOF
  taskset -c $SERVER_CPU haproxy -f "$TMP/haproxy.cfg" -db > "$TMP/haproxy.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_port "$1"
}

stop_server() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  PIDS=()
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

wrk_rate() {  # URL [extra wrk args]: requests per second
  taskset -c $LOAD_CPU wrk -t1 "${@:2}" -d"${DUR}s" "$1" 2>/dev/null | awk '/Requests\/sec/ {print $2}'
}

h2_rate() {  # n/a unless h2 was negotiated (h2load falls back to HTTP/1.1 otherwise)
  taskset -c $LOAD_CPU h2load -c32 -m10 -D "$DUR" "$1" 2>/dev/null |
    awk '/^Application protocol:/ {proto = $3} /^finished in/ {gsub(",", "", $4); rate = $4}
         END {if (proto == "h2") print rate}'
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "n/a"; else print a[int((NR + 1) / 2)]}'; }

declare -A RESULT
measure() {  # server
  local s=$1 port hs=() ka=() h2=() cpu=()
  for run in $(seq "$RUNS"); do
    port=$(free_port)
    "start_$s" "$port" || { echo "$s did not start"; stop_server; return; }
    local url="https://127.0.0.1:$port/fixed" t0 t1
    t0=$(cpu_ticks "$SERVER_PID")
    hs+=("$(wrk_rate "$url" -c16 -H 'Connection: close')")
    t1=$(cpu_ticks "$SERVER_PID")
    cpu+=("$(( (t1 - t0) * 100 / ($(getconf CLK_TCK) * DUR) ))")
    ka+=("$(wrk_rate "$url" -c32)")
    h2+=("$(h2_rate "$url")")
    stop_server
  done
  RESULT[$s,hs]=$(printf '%s\n' "${hs[@]}" | grep -v '^$' | median)
  RESULT[$s,hscpu]=$(printf '%s\n' "${cpu[@]}" | median)
  RESULT[$s,ka]=$(printf '%s\n' "${ka[@]}" | grep -v '^$' | median)
  RESULT[$s,h2]=$(printf '%s\n' "${h2[@]}" | grep -v '^$' | median)
  for n in $CONNS; do
    local per=()
    for run in $(seq "$MEM_RUNS"); do
      port=$(free_port)
      "start_$s" "$port" || break
      sleep 0.5
      local before after
      before=$(rss_kib "$SERVER_PID")
      coproc HOLD { taskset -c $LOAD_CPU python3 "$HERE/https_idle_conns.py" "$port" "$n"; }
      local line
      read -r -t 300 line <&"${HOLD[0]}"
      sleep 1
      after=$(rss_kib "$SERVER_PID")
      local opened
      opened=$(echo "$line" | awk '{print $2}')
      [ -n "$opened" ] && [ "$opened" -gt 0 ] &&
        per+=("$(awk -v a="$after" -v b="$before" -v n="$opened" 'BEGIN {printf "%.2f", (a - b) / n}')")
      [ "$run" = 1 ] && echo "  $s $n connections: $line"
      exec {HOLD[1]}>&-
      wait "$HOLD_PID" 2>/dev/null
      stop_server
    done
    RESULT[$s,mem$n]=$(printf '%s\n' "${per[@]}" | median)
  done
}

for s in quarrow nginx haproxy; do
  echo "measuring $s ..."
  measure "$s"
  line="  $s: handshakes/s ${RESULT[$s,hs]:-n/a} (server CPU ${RESULT[$s,hscpu]:-n/a}%),"
  line+=" h1 ${RESULT[$s,ka]:-n/a}/s, h2 ${RESULT[$s,h2]:-n/a}/s"
  for n in $CONNS; do line+=", ${RESULT[$s,mem$n]:-n/a} KiB/conn at $n"; done
  echo "$line"
done

ratio() {  # metric higher|lower
  awk -v q="${RESULT[quarrow,$1]:-n/a}" -v n="${RESULT[nginx,$1]:-n/a}" -v h="${RESULT[haproxy,$1]:-n/a}" -v mode="$2" 'BEGIN {
    if (q == "n/a" || q == "") { print "n/a"; exit }
    best = ""
    if (n != "n/a" && n != "") best = n
    if (h != "n/a" && h != "") { if (best == "" || (mode == "higher" ? h > best : h < best)) best = h }
    if (best == "" || best == 0) { print "n/a"; exit }
    printf "%.2f", q / best }'
}

echo
printf '%-36s %12s %12s %12s %10s\n' "median of $RUNS runs" quarrow nginx haproxy "q/best"
printf '%-36s %12s %12s %12s %10s\n' "TLS 1.3 handshakes/s" "${RESULT[quarrow,hs]:-n/a}" "${RESULT[nginx,hs]:-n/a}" "${RESULT[haproxy,hs]:-n/a}" "$(ratio hs higher)"
printf '%-36s %12s %12s %12s\n' "  server CPU % during handshakes" "${RESULT[quarrow,hscpu]:-n/a}" "${RESULT[nginx,hscpu]:-n/a}" "${RESULT[haproxy,hscpu]:-n/a}"
printf '%-36s %12s %12s %12s %10s\n' "HTTP/1.1 keep-alive req/s (c32)" "${RESULT[quarrow,ka]:-n/a}" "${RESULT[nginx,ka]:-n/a}" "${RESULT[haproxy,ka]:-n/a}" "$(ratio ka higher)"
printf '%-36s %12s %12s %12s %10s\n' "HTTP/2 req/s (c32 m10)" "${RESULT[quarrow,h2]:-n/a}" "${RESULT[nginx,h2]:-n/a}" "${RESULT[haproxy,h2]:-n/a}" "$(ratio h2 higher)"
for n in $CONNS; do
  printf '%-36s %12s %12s %12s %10s\n' "KiB per idle TLS conn at $n" "${RESULT[quarrow,mem$n]:-n/a}" "${RESULT[nginx,mem$n]:-n/a}" "${RESULT[haproxy,mem$n]:-n/a}" "$(ratio mem$n lower)"
done
exit 0
