#!/usr/bin/env bash
# What idle keep-alive connections cost in memory and what a server gives back
# once they have gone: the engine against nginx and a minimal Node.js server
# answering the same GET /ready. Each server gets BENCH_IDLE_CONNECTIONS
# connections that each make one request and then wait (within every server's
# keep-alive time); its resident memory (VmRSS; nginx's worker) is read before
# they open, once they all wait, and once they have all closed, each time after
# a pause for the server to settle. Two bursts in turn: the first takes what a
# fresh server must grow by, the second what it reuses. Figures only, no pass
# or fail.
#
#   BUILD=build/default BENCH_IDLE_CONNECTIONS=1000 bash bench/http_idle_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/default}
BIN=$BUILD/engine/selvarin-sidecar
IDLE=${BENCH_IDLE_CONNECTIONS:-1000}
# The pause before each reading: long enough for the engine's sweep, which
# gives memory back a few hundred milliseconds after a burst.
SETTLE=${BENCH_SETTLE_SECONDS:-1}

command -v python3 >/dev/null || { echo "http_idle_memory: python3 not installed, skipped"; exit 0; }
[ -x "$BIN" ] || { echo "http_idle_memory: $BIN not built, skipped"; exit 0; }

tmp=$(mktemp -d)
pids=()
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$1" 2>/dev/null || true
}
cleanup() {
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_ready() {  # port
  for _ in $(seq 400); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$1/ready', timeout=1)" \
      2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

names=()
declare -A port_of pid_of

engine_port=$(free_port)
for v in $(compgen -e | grep '^SELVARIN_' || true); do unset "$v"; done
SELVARIN_PORT="$engine_port" SELVARIN_DATA_DIR="$tmp/data" SELVARIN_AUTH_TOKEN=bench \
  "$BIN" >"$tmp/engine.out" 2>&1 &
pids+=($!)
if wait_ready "$engine_port"; then
  names+=(engine); port_of[engine]=$engine_port; pid_of[engine]=${pids[-1]}
else
  echo "http_idle_memory: the engine did not start"; exit 0
fi
body=$(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$engine_port/ready').read().decode())")

if command -v nginx >/dev/null; then
  port=$(free_port)
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log stderr error;
events { worker_connections 65536; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location / { default_type application/json; return 200 '$body'; }
  }
}
EOF
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >"$tmp/nginx.out" 2>&1 &
  pids+=($!)
  if wait_ready "$port"; then
    worker=$(pgrep -P "${pids[-1]}" | head -1 || true)
    names+=(nginx); port_of[nginx]=$port; pid_of[nginx]=${worker:-${pids[-1]}}
  else
    echo "http_idle_memory: nginx did not start"
  fi
else
  echo "http_idle_memory: nginx not installed (nginx-light), left out"
fi

if command -v node >/dev/null; then
  cat >"$tmp/node_ready.js" <<'JS'
const http = require('http');
const body = process.argv[3];
const server = http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
});
server.keepAliveTimeout = 60000;
server.listen(Number(process.argv[2]), '127.0.0.1');
JS
  port=$(free_port)
  node "$tmp/node_ready.js" "$port" "$body" >"$tmp/node.out" 2>&1 &
  pids+=($!)
  if wait_ready "$port"; then
    names+=(node); port_of[node]=$port; pid_of[node]=${pids[-1]}
  else
    echo "http_idle_memory: node did not start"
  fi
else
  echo "http_idle_memory: node not installed, left out"
fi

echo "-- $IDLE idle keep-alive connections each, one GET /ready on each, ${SETTLE}s to settle before each reading"
for burst in 1 2; do
  for name in "${names[@]}"; do
    python3 - "$name" "$burst" "${port_of[$name]}" "${pid_of[$name]}" "$IDLE" "$SETTLE" <<'PY'
import socket, sys, time
name, burst, port, pid, n, settle = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), float(sys.argv[6])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
time.sleep(settle)
before = rss()
socks = []
request = b"GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    socks.append(s)
for s in socks:
    if not s.recv(4096).startswith(b"HTTP/1.1 200"):
        sys.exit(f"{name}: a connection was not answered")
time.sleep(settle)
held = rss()
for s in socks:
    s.close()
time.sleep(settle)
after = rss()
grown = held - before
print(f"{name:<7} burst {burst}: idle_connection_rss_kib = {grown / n:.2f} "
      f"(rss {before} -> {held} KiB), given back {held - after} of {grown} KiB "
      f"({(held - after) / grown * 100 if grown > 0 else 0:.0f}%) once they closed")
PY
  done
done
