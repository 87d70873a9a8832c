#!/usr/bin/env bash
# GET /ready over keep-alive: the engine pinned to one core against a minimal
# Node.js http server answering the same JSON on the same core, the same wrk run
# against both; then the engine's time from start to its first answered /ready
# and its resident memory when idle. Figures only, no pass or fail.
#
#   BUILD=build/http bash bench/http_ready.sh     (default build/default)
#   BENCH_CORE=0 BENCH_LOAD_CORES=2-3 BENCH_DURATION=5s
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/default}
BIN=$BUILD/engine/selvarin-sidecar
CORE=${BENCH_CORE:-0}
LOAD_CORES=${BENCH_LOAD_CORES:-2-3}
DURATION=${BENCH_DURATION:-5s}

for tool in wrk node taskset python3; do
  command -v "$tool" >/dev/null || { echo "http_ready: $tool not installed, skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "http_ready: $BIN not built, skipped"; exit 0; }

tmp=$(mktemp -d)
engine_pid=
node_pid=
cleanup() {
  stop_pid "$engine_pid"
  stop_pid "$node_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts a server (the arguments after the port) and polls GET /ready with
# Connection: close every half millisecond from the same process; prints the
# server's pid and the milliseconds from its start to the first 200. The server
# keeps running.
start_and_wait() {
  python3 - "$tmp" "$@" <<'PY'
import os, socket, subprocess, sys, time
tmp, port, argv = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
request = b"GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
out = open(os.path.join(tmp, f"server-{port}.out"), "w")
start = time.perf_counter()
proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
while True:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(request)
            if s.recv(4096).startswith(b"HTTP/1.1 200"):
                break
    except OSError:
        pass
    if proc.poll() is not None or time.perf_counter() - start > 10:
        sys.exit("server did not become ready")
    time.sleep(0.0005)
print(proc.pid, f"{(time.perf_counter() - start) * 1000:.1f}")
PY
}

stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$1" 2>/dev/null || true
}

rps() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }

# The engine, with a throw-away data directory and its own token.
engine_port=$(free_port)
for v in $(compgen -e | grep '^SELVARIN_' || true); do unset "$v"; done
export SELVARIN_PORT="$engine_port" SELVARIN_DATA_DIR="$tmp/data" SELVARIN_AUTH_TOKEN=bench
read -r engine_pid start_ms < <(start_and_wait "$engine_port" taskset -c "$CORE" "$BIN")
[ -n "$engine_pid" ] || { echo "http_ready: the engine did not start"; exit 0; }
sleep 0.5
rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$engine_pid/status")

# Both servers get the same unmeasured warm-up first.
taskset -c "$LOAD_CORES" wrk -t1 -c64 -d1s "http://127.0.0.1:$engine_port/ready" >/dev/null
echo "-- engine: wrk -t1 -c64 -d$DURATION --latency http://127.0.0.1:$engine_port/ready (engine on core $CORE)"
taskset -c "$LOAD_CORES" wrk -t1 -c64 -d"$DURATION" --latency "http://127.0.0.1:$engine_port/ready" | tee "$tmp/engine.wrk"
engine_body=$(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$engine_port/ready').read().decode())")
stop_pid "$engine_pid"
engine_pid=

# A minimal Node.js server answering the same bytes.
cat >"$tmp/node_ready.js" <<'JS'
const http = require('http');
const body = process.argv[3];
http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
}).listen(Number(process.argv[2]), '127.0.0.1');
JS
node_port=$(free_port)
read -r node_pid _ < <(start_and_wait "$node_port" taskset -c "$CORE" node "$tmp/node_ready.js" "$node_port" "$engine_body")
[ -n "$node_pid" ] || { echo "http_ready: the node server did not start"; exit 0; }
taskset -c "$LOAD_CORES" wrk -t1 -c64 -d1s "http://127.0.0.1:$node_port/ready" >/dev/null

echo "-- node: wrk -t1 -c64 -d$DURATION --latency http://127.0.0.1:$node_port/ready (node on core $CORE)"
taskset -c "$LOAD_CORES" wrk -t1 -c64 -d"$DURATION" --latency "http://127.0.0.1:$node_port/ready" | tee "$tmp/node.wrk"

engine_rps=$(rps "$tmp/engine.wrk")
node_rps=$(rps "$tmp/node.wrk")
echo "-- summary"
echo "ready_requests_per_second engine=$engine_rps node=$node_rps ratio=$(python3 -c "print(f'{$engine_rps / $node_rps:.2f}')")"
echo "start_to_first_ready_ms=$start_ms"
echo "idle_rss_mib=$(python3 -c "print(f'{$rss_kib / 1024:.1f}')")"
