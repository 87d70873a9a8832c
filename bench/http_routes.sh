#!/usr/bin/env bash
# GET /health against nginx, Node.js and FastAPI answering the same body, in
# http_ready.sh's interleaved rounds; then GET /settings and GET
# /analysis/technical/EURUSD over keep-alive: the engine pinned to one core, its
# simulated terminal connected, and /settings against nginx, a minimal Node.js
# server and FastAPI + uvicorn, each on the same core answering the engine's
# JSON behind the same token check (401 without it), all interleaved over the
# same rounds. Figures only, no pass or fail.
#
#   BUILD=build/default BENCH_CORE=0 BENCH_LOAD_CORES=2-3 BENCH_DURATION=5s bash bench/http_routes.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/default}
BIN=$BUILD/engine/selvarin-sidecar
CORE=${BENCH_CORE:-0}
LOAD_CORES=${BENCH_LOAD_CORES:-2-3}
DURATION=${BENCH_DURATION:-5s}
ROUNDS=${BENCH_ROUNDS:-3}
TOKEN=bench-token

BENCH_PATH=/health BENCH_RATES_ONLY=1 bash "$(dirname "$0")/http_ready.sh"

for tool in wrk taskset python3; do
  command -v "$tool" >/dev/null || { echo "http_routes: $tool not installed, skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "http_routes: $BIN not built, skipped"; exit 0; }
# Debian's interpreter, where Debian's FastAPI and uvicorn are installed.
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
have_fastapi=1
"$PY" -c 'import fastapi, uvicorn' 2>/dev/null || {
  have_fastapi=0
  echo "http_routes: python3-fastapi or python3-uvicorn missing (scripts/install-deps.sh installs them); left out"
}

tmp=$(mktemp -d)
engine_pid=
peer_pids=()
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$engine_pid"
  for pid in "${peer_pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_ready() {  # port path [token]
  for _ in $(seq 400); do
    if python3 - "$1" "$2" "${3:-}" <<'PY' 2>/dev/null; then return 0; fi
import sys, urllib.request
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}{sys.argv[2]}",
                             headers={"X-Selvarin-Token": sys.argv[3]} if sys.argv[3] else {})
urllib.request.urlopen(req, timeout=1).read()
PY
    sleep 0.05
  done
  return 1
}

# method port path [body]: the answer's body, with the engine's token.
fetch() {
  python3 - "$@" <<PY
import sys, urllib.request
method, port, path = sys.argv[1:4]
data = sys.argv[4].encode() if len(sys.argv) > 4 else None
req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                             headers={"X-Selvarin-Token": "$TOKEN", "Content-Type": "application/json"})
print(urllib.request.urlopen(req).read().decode())
PY
}

rps() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }

run_wrk() {  # label url file
  echo "-- $1: wrk -t2 -c64 -d$DURATION --latency -H 'X-Selvarin-Token: …' $2"
  taskset -c "$LOAD_CORES" wrk -t2 -c64 -d"$DURATION" --latency -H "X-Selvarin-Token: $TOKEN" "$2" | tee "$3"
}
warm() { taskset -c "$LOAD_CORES" wrk -t2 -c64 -d1s -H "X-Selvarin-Token: $TOKEN" "$1" >/dev/null; }
median_rps() {  # files...
  for f in "$@"; do rps "$f"; done | python3 -c 'import statistics, sys; print(f"{statistics.median(float(x) for x in sys.stdin):.0f}")'
}

engine_port=$(free_port)
for v in $(compgen -e | grep '^SELVARIN_' || true); do unset "$v"; done
SELVARIN_PORT="$engine_port" SELVARIN_DATA_DIR="$tmp/data" SELVARIN_AUTH_TOKEN=$TOKEN \
  taskset -c "$CORE" "$BIN" >"$tmp/engine.out" 2>&1 &
engine_pid=$!
wait_ready "$engine_port" /ready || { echo "http_routes: the engine did not start"; exit 0; }
fetch POST "$engine_port" /mt5/connect '{"login": 5001, "password": "bench", "server": "Selvarin-Demo"}' >/dev/null

base="http://127.0.0.1:$engine_port"
fetch GET "$engine_port" /settings >"$tmp/settings.json"

# The same /settings answer from the peers: nginx answers the text as given
# (the near-limit reference); Node.js and FastAPI serialise it anew for each
# request, as an application answering from its state would.
names=()
declare -A port_of
start_peer() {  # name port command...
  local name=$1 port=$2
  shift 2
  "$@" >"$tmp/$name.out" 2>&1 &
  peer_pids+=($!)
  if wait_ready "$port" /settings "$TOKEN"; then
    names+=("$name")
    port_of[$name]=$port
  else
    echo "http_routes: $name did not start"
    cat "$tmp/$name.out"
  fi
}

if command -v nginx >/dev/null; then
  port=$(free_port)
  mkdir -p "$tmp/nginx"
  # nginx's single-quoted string: a quote or backslash in the JSON is escaped.
  body=$(python3 -c 'import sys; print(open(sys.argv[1]).read().strip().replace("\\", "\\\\").replace("\x27", "\\\x27"))' "$tmp/settings.json")
  cat >"$tmp/nginx/nginx.conf" <<NGINX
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
    location /settings {
      default_type application/json;
      if (\$http_x_selvarin_token != "$TOKEN") { return 401 '{"detail":"Unauthorized"}'; }
      return 200 '$body';
    }
  }
}
NGINX
  start_peer nginx "$port" taskset -c "$CORE" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
else
  echo "http_routes: nginx not installed, left out"
fi

if command -v node >/dev/null; then
  cat >"$tmp/node_settings.js" <<'JS'
const http = require('http');
const fs = require('fs');
const settings = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const token = process.argv[4];
http.createServer((req, res) => {
  if (req.headers['x-selvarin-token'] !== token) {
    res.writeHead(401, {'Content-Type': 'application/json'});
    res.end('{"detail":"Unauthorized"}');
    return;
  }
  const body = JSON.stringify(settings);
  res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
}).listen(Number(process.argv[2]), '127.0.0.1');
JS
  port=$(free_port)
  start_peer node "$port" taskset -c "$CORE" node "$tmp/node_settings.js" "$port" "$tmp/settings.json" "$TOKEN"
else
  echo "http_routes: node not installed, left out"
fi

if [ "$have_fastapi" = 1 ]; then
  cat >"$tmp/py_app.py" <<'PY'
import json, os
from fastapi import FastAPI, Header, HTTPException
d = os.environ["BENCH_DIR"]
settings = json.load(open(os.path.join(d, "settings.json")))
token = os.environ["BENCH_TOKEN"]
app = FastAPI()

@app.get("/settings")
def get_settings(x_selvarin_token: str = Header(default="")):
    if x_selvarin_token != token:
        raise HTTPException(status_code=401, detail="Unauthorized")
    return settings
PY
  port=$(free_port)
  start_peer fastapi "$port" env -C "$tmp" BENCH_DIR="$tmp" BENCH_TOKEN="$TOKEN" \
    taskset -c "$CORE" "$PY" -m uvicorn py_app:app --host 127.0.0.1 --port "$port" \
    --log-level warning --no-access-log
fi

warm "$base/settings"
warm "$base/analysis/technical/EURUSD"
for name in "${names[@]}"; do warm "http://127.0.0.1:${port_of[$name]}/settings"; done
for round in $(seq "$ROUNDS"); do
  run_wrk "engine /settings, round $round" "$base/settings" "$tmp/e_settings.$round.wrk"
  for name in "${names[@]}"; do
    run_wrk "$name /settings, round $round" "http://127.0.0.1:${port_of[$name]}/settings" \
      "$tmp/p_$name.$round.wrk"
  done
  run_wrk "engine /analysis/technical/EURUSD, round $round" "$base/analysis/technical/EURUSD" "$tmp/e_tech.$round.wrk"
done

echo "-- summary (medians over $ROUNDS rounds)"
e_settings=$(median_rps "$tmp"/e_settings.*.wrk)
echo "engine_settings_rps=$e_settings"
echo "engine_technical_eurusd_rps=$(median_rps "$tmp"/e_tech.*.wrk)"
for name in "${names[@]}"; do
  p=$(median_rps "$tmp"/p_"$name".*.wrk)
  echo "settings_rps engine=$e_settings $name=$p ratio=$(python3 -c "print(f'{$e_settings / $p:.2f}')")"
done
