#!/usr/bin/env bash
# GET /ready over keep-alive: the engine against the same JSON answered by
# nginx (`return 200`, the near-limit reference), a minimal Node.js server and
# FastAPI on uvicorn. Every server runs pinned to one core, the load comes from
# wrk -t2 on two other cores, and the rounds interleave the servers so that a
# slow spell of the machine touches all of them alike. Then, for the engine:
# system calls per request, the time from start to its first answered /ready
# and its idle memory. Figures only, no pass or fail. (What idle keep-alive
# connections cost in memory: http_idle_memory.sh.)
#
#   BUILD=build/http bash bench/http_ready.sh     (default build/default)
#   BENCH_CORE=0 BENCH_LOAD_CORES=2-3 BENCH_DURATION=5s BENCH_ROUNDS=3 (3 to 5)
#   BENCH_PATH=/health: another open route, every reference answering the
#   engine's body for it; BENCH_RATES_ONLY=1 leaves out what follows the rates.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/default}
BIN=$BUILD/engine/selvarin-sidecar
CORE=${BENCH_CORE:-0}
LOAD_CORES=${BENCH_LOAD_CORES:-2-3}
DURATION=${BENCH_DURATION:-5s}
ROUNDS=${BENCH_ROUNDS:-3}
ROUTE=${BENCH_PATH:-/ready}
RATES_ONLY=${BENCH_RATES_ONLY:-0}
CONNECTIONS=64
# Debian's Python, where python3-fastapi and python3-uvicorn are installed.
SYSTEM_PYTHON=/usr/bin/python3

for tool in wrk taskset python3; do
  command -v "$tool" >/dev/null || { echo "http_ready: $tool not installed, skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "http_ready: $BIN not built, skipped"; exit 0; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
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

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
wrk_load() { taskset -c "$LOAD_CORES" wrk -t2 -c"$CONNECTIONS" "$@"; }

names=()
declare -A port_of pid_of

# The engine, with a throw-away data directory and its own token.
engine_port=$(free_port)
for v in $(compgen -e | grep '^SELVARIN_' || true); do unset "$v"; done
export SELVARIN_PORT="$engine_port" SELVARIN_DATA_DIR="$tmp/data" SELVARIN_AUTH_TOKEN=bench
read -r engine_pid start_ms < <(start_and_wait "$engine_port" taskset -c "$CORE" "$BIN")
[ -n "${engine_pid:-}" ] || { echo "http_ready: the engine did not start"; exit 0; }
pids+=("$engine_pid")
names+=(engine)
port_of[engine]=$engine_port
pid_of[engine]=$engine_pid
sleep 0.5
idle_rss=$(rss_kib "$engine_pid")
body=$(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$engine_port$ROUTE').read().decode())")

if command -v nginx >/dev/null; then
  port=$(free_port)
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log stderr error;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location / { default_type application/json; return 200 '$body'; }
  }
}
EOF
  if read -r pid _ < <(start_and_wait "$port" taskset -c "$CORE" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"); then
    pids+=("$pid"); names+=(nginx); port_of[nginx]=$port; pid_of[nginx]=$pid
  fi
else
  echo "http_ready: nginx not installed, left out"
fi

if command -v node >/dev/null; then
  cat >"$tmp/node_ready.js" <<'JS'
const http = require('http');
const body = process.argv[3];
http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
}).listen(Number(process.argv[2]), '127.0.0.1');
JS
  port=$(free_port)
  if read -r pid _ < <(start_and_wait "$port" taskset -c "$CORE" node "$tmp/node_ready.js" "$port" "$body"); then
    pids+=("$pid"); names+=(node); port_of[node]=$port; pid_of[node]=$pid
  fi
else
  echo "http_ready: node not installed, left out"
fi

if "$SYSTEM_PYTHON" -c 'import fastapi, uvicorn' 2>/dev/null; then
  cat >"$tmp/fastapi_ready.py" <<'PY'
import json, sys
import uvicorn
from fastapi import FastAPI
from fastapi.responses import Response

body = sys.argv[2].encode()
app = FastAPI()

@app.get("/{path:path}")
def ready(path: str):
    return Response(body, media_type="application/json")

uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[1]), log_level="warning", access_log=False)
PY
  port=$(free_port)
  if read -r pid _ < <(start_and_wait "$port" taskset -c "$CORE" "$SYSTEM_PYTHON" "$tmp/fastapi_ready.py" "$port" "$body"); then
    pids+=("$pid"); names+=(fastapi); port_of[fastapi]=$port; pid_of[fastapi]=$pid
  fi
else
  echo "http_ready: python3-fastapi or python3-uvicorn not installed, left out"
fi

url() { echo "http://127.0.0.1:${port_of[$1]}$ROUTE"; }

# One unmeasured warm-up each, then the interleaved rounds.
for name in "${names[@]}"; do wrk_load -d1s "$(url "$name")" >/dev/null; done
echo "-- GET $ROUTE: wrk -t2 -c$CONNECTIONS -d$DURATION on cores $LOAD_CORES, every server on core $CORE, $ROUNDS rounds"
for round in $(seq "$ROUNDS"); do
  for name in "${names[@]}"; do
    wrk_load -d"$DURATION" "$(url "$name")" >"$tmp/$name.$round.wrk"
    printf '%-8s round %s: %s req/s\n' "$name" "$round" "$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/$name.$round.wrk")"
  done
done

echo "-- summary (median, min..max over $ROUNDS rounds)"
for name in "${names[@]}"; do
  awk '/^Requests\/sec:/ { print $2 }' "$tmp/$name".*.wrk | python3 -c '
import statistics, sys
name, ref = sys.argv[1], sys.argv[2]
xs = sorted(float(x) for x in sys.stdin)
med = statistics.median(xs)
line = f"{sys.argv[4]}_requests_per_second {name:<8} median={med:.0f} min={xs[0]:.0f} max={xs[-1]:.0f}"
line += f" spread={(xs[-1] - xs[0]) / med * 100:.1f}%"
print(line)
open(sys.argv[3], "w").write(str(med))
' "$name" engine "$tmp/$name.median" "$(basename "$ROUTE")"
done
engine_median=$(cat "$tmp/engine.median")
for name in "${names[@]}"; do
  [ "$name" = engine ] && continue
  python3 -c "print(f'ratio engine/$name = {$engine_median / $(cat "$tmp/$name.median"):.2f}')"
done

[ "$RATES_ONLY" = 1 ] && exit 0

# System calls the server makes per request, counted by the kernel during one
# more run of each server.
if command -v perf >/dev/null; then
  echo "-- system calls per request (perf stat -e raw_syscalls:sys_enter during wrk -d3s)"
  for name in "${names[@]}"; do
    # nginx answers from its worker, a child of the pid started.
    targets=$(printf '%s' "${pid_of[$name]}"; for c in $(pgrep -P "${pid_of[$name]}" || true); do printf ',%s' "$c"; done)
    perf stat -x, -e raw_syscalls:sys_enter -p "$targets" -o "$tmp/$name.perf" -- \
      taskset -c "$LOAD_CORES" wrk -t2 -c"$CONNECTIONS" -d3s "$(url "$name")" >"$tmp/$name.count.wrk" 2>/dev/null || true
    calls=$(awk -F, '/raw_syscalls:sys_enter/ { print $1 }' "$tmp/$name.perf")
    requests=$(awk '/requests in/ { print $1 }' "$tmp/$name.count.wrk")
    if [[ "$calls" =~ ^[0-9]+$ && "$requests" =~ ^[0-9]+$ && "$requests" -gt 0 ]]; then
      python3 -c "print(f'syscalls_per_request ${name} = {$calls / $requests:.2f}')"
    fi
  done
fi

echo "start_to_first_ready_ms=$start_ms"
echo "idle_rss_mib=$(python3 -c "print(f'{$idle_rss / 1024:.1f}')")"
