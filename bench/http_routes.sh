#!/usr/bin/env bash
# The engine's most asked routes over keep-alive against peers answering the
# same bytes: GET /health, GET /ready, GET /settings and GET
# /analysis/technical/EURUSD, the engine pinned to one core with its simulated
# terminal connected. The peers, each on the same core: nginx (`return 200`
# with the body, the near-limit reference), a minimal Node.js server and
# FastAPI on uvicorn, each answering every route with the engine's own answer
# to it, taken once at the start (so of the same size), the token routes behind
# the same token check (401 without it). The rounds interleave every route and
# server so that a slow spell of the machine touches all of them alike.
#
# Per route and server: requests per second (median over the rounds) and the
# server's CPU time per request (utime + stime of the process, nginx's worker,
# over the run), which a machine shared with other work disturbs far less than
# the rate; then the engine's ratio to each peer, of both. Figures only, no pass
# or fail.
#
#   BUILD=build/default BENCH_CORE=0 BENCH_LOAD_CORES=2-3 BENCH_DURATION=5s BENCH_ROUNDS=3 \
#     bash bench/http_routes.sh
#   BENCH_ROUTES="/health /ready": only these routes.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/default}
BIN=$BUILD/engine/selvarin-sidecar
CORE=${BENCH_CORE:-0}
LOAD_CORES=${BENCH_LOAD_CORES:-2-3}
DURATION=${BENCH_DURATION:-5s}
ROUNDS=${BENCH_ROUNDS:-3}
read -r -a ROUTES <<<"${BENCH_ROUTES:-/health /ready /settings /analysis/technical/EURUSD}"
TOKEN=bench-token
# The routes the engine answers only with the token.
protected() { [[ "$1" == /settings* || "$1" == /analysis/* ]]; }

for tool in wrk taskset python3; do
  command -v "$tool" >/dev/null || { echo "http_routes: $tool not installed, skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "http_routes: $BIN not built, skipped"; exit 0; }
# Debian's interpreter, where Debian's FastAPI and uvicorn are installed.
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3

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
sys.stdout.write(urllib.request.urlopen(req).read().decode())
PY
}

# CPU ticks (user + system) a process has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

names=()
declare -A port_of cpu_pid_of

engine_port=$(free_port)
for v in $(compgen -e | grep '^SELVARIN_' || true); do unset "$v"; done
SELVARIN_PORT="$engine_port" SELVARIN_DATA_DIR="$tmp/data" SELVARIN_AUTH_TOKEN=$TOKEN \
  taskset -c "$CORE" "$BIN" >"$tmp/engine.out" 2>&1 &
pids+=($!)
names+=(engine)
port_of[engine]=$engine_port
cpu_pid_of[engine]=$!
wait_ready "$engine_port" /ready || { echo "http_routes: the engine did not start"; exit 0; }
fetch POST "$engine_port" /mt5/connect '{"login": 5001, "password": "bench", "server": "Selvarin-Demo"}' >/dev/null

# The engine's answer to every route, which the peers give back as it is.
for i in "${!ROUTES[@]}"; do fetch GET "$engine_port" "${ROUTES[$i]}" >"$tmp/body.$i"; done
echo "-- answers: $(for i in "${!ROUTES[@]}"; do printf '%s %s bytes; ' "${ROUTES[$i]}" "$(wc -c <"$tmp/body.$i")"; done)"

start_peer() {  # name port cpu-pid-command command...
  local name=$1 port=$2 find_cpu=$3
  shift 3
  "$@" >"$tmp/$name.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  if wait_ready "$port" "${ROUTES[0]}" "$TOKEN"; then
    names+=("$name")
    port_of[$name]=$port
    cpu_pid_of[$name]=$($find_cpu "$pid")
  else
    echo "http_routes: $name did not start"
    cat "$tmp/$name.out"
  fi
}
same_pid() { echo "$1"; }
# nginx answers from its one worker, the master's child.
nginx_worker() {
  for _ in $(seq 100); do
    local child
    child=$(pgrep -P "$1" | head -1 || true)
    [ -n "$child" ] && { echo "$child"; return; }
    sleep 0.05
  done
  echo "$1"
}

if command -v nginx >/dev/null; then
  port=$(free_port)
  mkdir -p "$tmp/nginx"
  {
    cat <<NGINX
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log stderr error;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx;
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$port;
NGINX
    for i in "${!ROUTES[@]}"; do
      # nginx's single-quoted string: a quote or backslash in the JSON is escaped.
      body=$(python3 -c 'import sys; print(open(sys.argv[1]).read().replace("\\", "\\\\").replace("\x27", "\\\x27"))' "$tmp/body.$i")
      echo "    location = ${ROUTES[$i]} {"
      if protected "${ROUTES[$i]}"; then
        echo "      if (\$http_x_selvarin_token != \"$TOKEN\") { return 401 '{\"detail\":\"Unauthorized\"}'; }"
      fi
      echo "      return 200 '$body';"
      echo "    }"
    done
    echo "  }"
    echo "}"
  } >"$tmp/nginx/nginx.conf"
  start_peer nginx "$port" nginx_worker taskset -c "$CORE" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
else
  echo "http_routes: nginx not installed (nginx-light), left out"
fi

# The peers' table of answers: path, whether the token is checked, body file.
for i in "${!ROUTES[@]}"; do
  printf '%s\t%s\t%s\n' "${ROUTES[$i]}" "$(protected "${ROUTES[$i]}" && echo 1 || echo 0)" "$tmp/body.$i"
done >"$tmp/answers.tsv"

if command -v node >/dev/null; then
  cat >"$tmp/node_peer.js" <<'JS'
const http = require('http');
const fs = require('fs');
const [port, table, token] = process.argv.slice(2);
const answers = new Map();
for (const line of fs.readFileSync(table, 'utf8').split('\n').filter(Boolean)) {
  const [path, checked, file] = line.split('\t');
  answers.set(path, { checked: checked === '1', body: fs.readFileSync(file) });
}
const unauthorized = Buffer.from('{"detail":"Unauthorized"}');
http.createServer((req, res) => {
  const answer = answers.get(req.url);
  if (!answer) { res.writeHead(404); res.end(); return; }
  const body = answer.checked && req.headers['x-selvarin-token'] !== token ? unauthorized : answer.body;
  res.writeHead(body === unauthorized ? 401 : 200,
                {'Content-Type': 'application/json', 'Content-Length': body.length});
  res.end(body);
}).listen(Number(port), '127.0.0.1');
JS
  port=$(free_port)
  start_peer node "$port" same_pid taskset -c "$CORE" node "$tmp/node_peer.js" "$port" "$tmp/answers.tsv" "$TOKEN"
else
  echo "http_routes: node not installed, left out"
fi

if "$PY" -c 'import fastapi, uvicorn' 2>/dev/null; then
  cat >"$tmp/fastapi_peer.py" <<'PY'
import sys
import uvicorn
from fastapi import FastAPI, Header, HTTPException
from fastapi.responses import Response

port, table, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
app = FastAPI()

def route(checked, body):
    def answer(x_selvarin_token: str = Header(default="")):
        if checked and x_selvarin_token != token:
            raise HTTPException(status_code=401, detail="Unauthorized")
        return Response(body, media_type="application/json")
    return answer

for line in open(table).read().splitlines():
    path, checked, file = line.split("\t")
    app.get(path)(route(checked == "1", open(file, "rb").read()))
uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False)
PY
  port=$(free_port)
  start_peer fastapi "$port" same_pid taskset -c "$CORE" "$PY" "$tmp/fastapi_peer.py" "$port" "$tmp/answers.tsv" "$TOKEN"
else
  echo "http_routes: python3-fastapi or python3-uvicorn missing (scripts/install-deps.sh installs them); left out"
fi

# One run: requests per second and CPU microseconds per request, into $3.
run_wrk() {  # name route-index out
  local name=$1 i=$2 out=$3 pid=${cpu_pid_of[$1]} before after
  before=$(cpu_ticks "$pid")
  taskset -c "$LOAD_CORES" wrk -t2 -c64 -d"$DURATION" -H "X-Selvarin-Token: $TOKEN" \
    "http://127.0.0.1:${port_of[$name]}${ROUTES[$i]}" >"$out.wrk"
  after=$(cpu_ticks "$pid")
  python3 - "$out.wrk" "$before" "$after" "$(getconf CLK_TCK)" >"$out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
requests = int(re.search(r"(\d+) requests in", text).group(1))
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
cpu = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4])
print(rps, cpu * 1e6 / max(requests, 1), bad.group(1) if bad else 0)
PY
}

echo "-- wrk -t2 -c64 -d$DURATION on cores $LOAD_CORES, every server on core $CORE, $ROUNDS rounds"
for name in "${names[@]}"; do
  for i in "${!ROUTES[@]}"; do
    taskset -c "$LOAD_CORES" wrk -t2 -c64 -d1s -H "X-Selvarin-Token: $TOKEN" \
      "http://127.0.0.1:${port_of[$name]}${ROUTES[$i]}" >/dev/null
  done
done
for round in $(seq "$ROUNDS"); do
  for i in "${!ROUTES[@]}"; do
    for name in "${names[@]}"; do
      run_wrk "$name" "$i" "$tmp/$name.$i.$round"
      read -r rps us bad <"$tmp/$name.$i.$round"
      printf '%-8s %-28s round %s: %8.0f req/s %7.1f us CPU/request%s\n' "$name" "${ROUTES[$i]}" \
        "$round" "$rps" "$us" "$([ "$bad" = 0 ] || echo ", $bad answers not 2xx")"
    done
  done
done

echo "-- summary (medians over $ROUNDS rounds)"
for i in "${!ROUTES[@]}"; do
  python3 - "$tmp" "$i" "${ROUTES[$i]}" "${names[@]}" <<'PY'
import statistics, sys
tmp, i, route, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
import glob
med = {}
for name in names:
    runs = [list(map(float, open(f).read().split()[:2])) for f in sorted(glob.glob(f"{tmp}/{name}.{i}.[0-9]*")) if not f.endswith(".wrk")]
    med[name] = (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
    print(f"{route:<28} {name:<8} rps={med[name][0]:.0f} cpu_us_per_request={med[name][1]:.1f}")
e = med.get("engine")
for name in names:
    if name == "engine" or e is None:
        continue
    rps, us = med[name]
    print(f"{route:<28} engine/{name}: rps ratio={e[0] / rps:.2f} cpu per request ratio={e[1] / us:.2f}")
PY
done
