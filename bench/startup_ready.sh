#!/usr/bin/env bash
# Start-up to the first answered GET /ready: with a database of 100,000 journal
# rows and a running session to resume, on an empty data directory (a first
# run), on a set-up one (onboarded: the terminal's credentials saved and its
# account made, so the start-up connects it), and nginx's start to its first
# answer as the reference, interleaved run by run. Figures only, no pass or
# fail. BIN names another engine to time (an older build, for a before figure).
#
#   BUILD=build/default RUNS=7 bash bench/startup_ready.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/default}
BIN=${BIN:-$BUILD/engine/selvarin-sidecar}
RUNS=${RUNS:-7}
[ -x "$BIN" ] || { echo "startup_ready: $BIN not built, skipped"; exit 0; }
command -v sqlite3 >/dev/null || { echo "startup_ready: sqlite3 not installed, skipped"; exit 0; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
data=$tmp/data

/usr/bin/python3 - "$BIN" "$data" "$RUNS" <<'PY'
import os, shutil, signal, socket, statistics, subprocess, sys, time

binary, data, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def ready(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def start(port, where=data):
    env = dict(os.environ, SELVARIN_DATA_DIR=where, SELVARIN_PORT=str(port),
               SELVARIN_AUTH_TOKEN="bench-token")
    env.pop("OPENAI_API_KEY", None)
    return subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=20)

# A first start makes the schema; then the rows go in directly.
port = free_port()
proc = start(port)
while not ready(port):
    time.sleep(0.01)
stop(proc)
db = os.path.join(data, "selvarin.db")
rows = ";".join(
    f"INSERT INTO journal (ts, kind, symbol, payload) VALUES "
    f"('2026-12-01T00:00:00.{i % 1000000:06d}+00:00', 'order', 'EURUSD', '{{\"ok\": true, \"n\": {i}}}')"
    for i in range(100_000))
subprocess.run(["sqlite3", db], input=f"BEGIN;{rows};COMMIT;", text=True, check=True)

nginx = shutil.which("nginx")
nginx_dir = os.path.join(os.path.dirname(data), "nginx")
os.makedirs(nginx_dir, exist_ok=True)

def nginx_start_ms():
    port = free_port()
    with open(os.path.join(nginx_dir, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 1; daemon off; pid {nginx_dir}/nginx.pid; error_log stderr error;
events {{ worker_connections 1024; }}
http {{ access_log off; client_body_temp_path {nginx_dir};
  server {{ listen 127.0.0.1:{port}; location / {{ return 200 '{{"ok":true}}'; }} }} }}
""")
    t0 = time.perf_counter()
    proc = subprocess.Popen([nginx, "-p", nginx_dir, "-c", os.path.join(nginx_dir, "nginx.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not ready(port):
        time.sleep(0.001)
    ms = (time.perf_counter() - t0) * 1000
    stop(proc)
    return ms

empty = os.path.join(os.path.dirname(data), "empty")
setup = os.path.join(os.path.dirname(data), "setup")

def post(port, path, body):
    import json
    text = json.dumps(body).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  f"X-Selvarin-Token: bench-token\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(text)}\r\n\r\n".encode() + text)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200"), reply[:200]
    assert b'"ok":true' in reply.replace(b" ", b""), reply[:400]

# The wizard's own request: the settings, the password and the account.
port = free_port()
proc = start(port, setup)
while not ready(port):
    time.sleep(0.01)
post(port, "/settings/onboarding", {
    "openai_api_key": "", "mt5_login": 5001, "mt5_password": "bench-pw",
    "mt5_server": "Selvarin-Demo", "allowed_symbols": ["EURUSD"],
    "live_trading_acknowledged": True})
stop(proc)

def setup_start_ms():
    port = free_port()
    t0 = time.perf_counter()
    proc = start(port, setup)
    while not ready(port):
        time.sleep(0.001)
    ms = (time.perf_counter() - t0) * 1000
    stop(proc)
    return ms

def empty_start_ms():
    shutil.rmtree(empty, ignore_errors=True)
    port = free_port()
    t0 = time.perf_counter()
    proc = start(port, empty)
    while not ready(port):
        time.sleep(0.001)
    ms = (time.perf_counter() - t0) * 1000
    stop(proc)
    return ms

times, empty_times, setup_times, nginx_times = [], [], [], []
for _ in range(runs):
    empty_times.append(empty_start_ms())
    setup_times.append(setup_start_ms())
    if nginx:
        nginx_times.append(nginx_start_ms())
    subprocess.run(["sqlite3", db], check=True, input=
        "INSERT OR REPLACE INTO trading_sessions (id, status, instruction, started_at) "
        "VALUES ('bench-session', 'running', 'Watch EURUSD', '2026-12-01T00:00:00+00:00');",
        text=True)
    port = free_port()
    t0 = time.perf_counter()
    proc = start(port)
    while not ready(port):
        time.sleep(0.001)
    times.append((time.perf_counter() - t0) * 1000)
    stop(proc)

journal = subprocess.run(["sqlite3", db, "SELECT count(*) FROM journal"], capture_output=True,
                         text=True).stdout.strip()
print(f"startup_ready: {journal} journal rows, a running session resumed each start")
def line(name, xs):
    print(f"startup_ready: {name:<28} median {statistics.median(xs):6.1f} ms "
          f"(min {min(xs):.1f}, max {max(xs):.1f}, {len(xs)} runs)")
line("with data, to first /ready", times)
line("empty directory, to /ready", empty_times)
line("set up, to /ready", setup_times)
if nginx_times:
    line("nginx, to first answer", nginx_times)
PY
