#!/usr/bin/env bash
# Chat turns over a user's memories, through the engine program and the fake
# OpenAI server (tests/fakes/openai), its calendar feed a local quiet week.
#
# First turn: the engine starts on a data directory of 20,000 memories (1536
# floats each, about twenty words), and on one with none; the first turn is
# sent the moment GET /ready answers, then later turns follow one by one, each
# in a chat of its own, once the start's own work is done (two seconds
# on). Printed: the first turn's and the later turns' median
# times, and their ratio, over RUNS starts interleaved between the two
# directories.
#
# Loop: on the 20,000 memories, once the start is long past, a client of its
# own process asks GET /health every 5 ms on one keep-alive connection while
# turns run one after another; the engine serves on one thread, so the longest
# a probe waited is the longest a turn held the loop. Printed: the longest
# wait and the 99th percentile, beside turns and, for reference, with no turn
# running. Figures only, no pass or fail.
#
#   BUILD=build/default RUNS=5 LATER_TURNS=5 LOOP_TURNS=20 bash bench/memory_turns.sh
#   MEMORIES=20000 (the count of the full directory)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/default}
BIN=$BUILD/engine/selvarin-sidecar
FAKE=$BUILD/tests/fakes/openai/openai_fake
for b in "$BIN" "$FAKE"; do
  [ -x "$b" ] || { echo "memory_turns: $b not built, skipped"; exit 0; }
done
# Debian's interpreter, where python3-numpy is installed.
PY=/usr/bin/python3
"$PY" -c 'import numpy' 2>/dev/null || { echo "memory_turns: python3-numpy missing, skipped"; exit 0; }

tmp=$(mktemp -d /tmp/selvarin-memory-turns-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

"$PY" - "$BIN" "$FAKE" "$tmp" "${RUNS:-5}" "${LATER_TURNS:-5}" "${LOOP_TURNS:-20}" \
  "${MEMORIES:-20000}" <<'PY'
import atexit, datetime, http.server, json, multiprocessing, os, signal, socket, sqlite3
import statistics, subprocess, sys, threading, time
import numpy as np

binary, fake_bin, tmp = sys.argv[1], sys.argv[2], sys.argv[3]
runs, later_turns, loop_turns, memories = (int(x) for x in sys.argv[4:8])
settle = 2.0
TOKEN = "bench-token"

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

# The calendar feed: one quiet event three days ahead, so the context pack's
# summary has a week to read and no high-impact event.
class Feed(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=3)
        body = json.dumps([{"title": "Tertiary Industry Activity", "country": "JPY",
                            "date": when.strftime("%Y-%m-%dT%H:%M:%S+00:00"),
                            "impact": "Low", "forecast": "", "previous": ""}]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

feed = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Feed)
threading.Thread(target=feed.serve_forever, daemon=True).start()
feed_origin = f"http://127.0.0.1:{feed.server_address[1]}"

children = []  # ended however the script ends

@atexit.register
def end_children():
    for child in children:
        if child.poll() is None:
            child.kill()
            child.wait()

fake = subprocess.Popen([fake_bin], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
children.append(fake)
fake_port = int(fake.stdout.readline())

def fake_call(path, body):
    data = json.dumps(body).encode()
    with socket.create_connection(("127.0.0.1", fake_port)) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n"
                  .encode() + data)
        while s.recv(65536):
            pass

def start(data, port):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SELVARIN_", "OPENAI_"))}
    env.update(SELVARIN_DATA_DIR=data, SELVARIN_PORT=str(port), SELVARIN_AUTH_TOKEN=TOKEN,
               SELVARIN_OPENAI_API_KEY="sk-bench", SELVARIN_CALENDAR_FEED_ORIGIN=feed_origin,
               OPENAI_BASE_URL=f"http://127.0.0.1:{fake_port}/v1")
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    children.append(proc)
    return proc

def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)

def ready(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def wait_ready(port, proc):
    while not ready(port):
        if proc.poll() is not None:
            sys.exit("memory_turns: the engine ended before it was ready")
        time.sleep(0.0005)

chat_counter = 0

def turn(port):
    """One streamed turn in a chat of its own: its answer is scripted on the
    fake first; gives the milliseconds from sending to the stream's end."""
    global chat_counter
    chat_counter += 1
    fake_call("/_fake/turns", {"items": [{"message": "Noted; nothing to do now."}]})
    body = json.dumps({"message": "EURUSD london breakout lesson",
                       "session_id": f"chat_{chat_counter:012x}"}).encode()
    request = (f"POST /chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Selvarin-Token: {TOKEN}\r\n"
               f"Connection: close\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        t0 = time.perf_counter()
        s.sendall(request)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        ms = (time.perf_counter() - t0) * 1000
    if b'"type":"final"' not in answer and b'"type": "final"' not in answer:
        sys.exit("memory_turns: a turn ended without its final event: " + answer[-400:].decode(
            errors="replace"))
    return ms

def make_directory(name, count):
    data = os.path.join(tmp, name)
    port = free_port()
    proc = start(data, port)
    wait_ready(port, proc)
    stop(proc)
    if count == 0:
        return data
    rng = np.random.default_rng(20260718)
    words = ("eurusd gbpusd usdjpy xauusd btcusd london tokyo newyork session breakout pullback "
             "trend range fade spike news cpi nfp fomc lesson prefers small lots stop loss take "
             "profit risk reward avoid entry exit open close asian overlap volatility spread gold "
             "crypto weekend hours monday friday scalp swing atr rsi macd ema bollinger support "
             "resistance user wants never always").split()
    kinds = ["note", "preference", "lesson", "trade_note", "gameplan", "market_hours"]
    db = sqlite3.connect(os.path.join(data, "agent_memory.db"))
    base = datetime.datetime(2026, 3, 3, 12, tzinfo=datetime.timezone.utc)
    rows = []
    for i in range(count):
        v = rng.standard_normal(1536).astype("<f4")
        v /= np.float32(np.linalg.norm(v))
        content = " ".join(words[j] for j in rng.integers(0, len(words), 20)).capitalize()
        ts = (base + datetime.timedelta(seconds=i)).isoformat()
        rows.append((f"mem-{i}", kinds[i % len(kinds)], content, v.tobytes(), ts, ts))
    db.executemany("INSERT INTO memories (id, kind, content, metadata, embedding, created_at, "
                   "updated_at) VALUES (?, ?, ?, '{}', ?, ?, ?)", rows)
    db.commit()
    db.close()
    return data

full = make_directory("memories", memories)
empty = make_directory("none", 0)

def first_and_later(data):
    port = free_port()
    proc = start(data, port)
    try:
        wait_ready(port, proc)
        first = turn(port)
        time.sleep(settle)  # past the start's own work, such as filling the memories' copy
        later = [turn(port) for _ in range(later_turns)]
    finally:
        stop(proc)
    return first, later

results = {full: ([], []), empty: ([], [])}
for _ in range(runs):
    for data in (full, empty):
        first, later = first_and_later(data)
        results[data][0].append(first)
        results[data][1].extend(later)

for data, name in ((full, f"{memories:,} memories"), (empty, "no memories")):
    first, later = results[data]
    f, l = statistics.median(first), statistics.median(later)
    print(f"memory_turns: {name:<16} first turn at /ready median {f:6.1f} ms "
          f"(min {min(first):.1f}, max {max(first):.1f}); later turns median {l:6.1f} ms; "
          f"first / later {f / l:.2f}x ({runs} starts)")

# The loop: /health every 5 ms from a process of its own, beside turns.
def probe(port, stop_event, out):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    waits = []
    next_at = time.perf_counter()
    while not stop_event.is_set():
        t0 = time.perf_counter()
        s.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += s.recv(65536)
        head, _, rest = answer.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(rest) < length:
            rest += s.recv(65536)
        waits.append((time.perf_counter() - t0) * 1000)
        next_at += 0.005
        time.sleep(max(0.0, next_at - time.perf_counter()))
    out.send(waits)

def probed(port, work):
    stop_event = multiprocessing.Event()
    receiver, sender = multiprocessing.Pipe(duplex=False)
    prober = multiprocessing.Process(target=probe, args=(port, stop_event, sender))
    prober.start()
    time.sleep(0.1)
    work()
    stop_event.set()
    waits = receiver.recv()
    prober.join()
    return waits

port = free_port()
proc = start(full, port)
try:
    wait_ready(port, proc)
    for _ in range(3):
        turn(port)
    time.sleep(settle)
    idle = probed(port, lambda: time.sleep(1))
    times = []
    busy = probed(port, lambda: times.extend(turn(port) for _ in range(loop_turns)))
finally:
    stop(proc)

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]

print(f"memory_turns: {memories:,} memories, /health every 5 ms beside {loop_turns} turns "
      f"(median {statistics.median(times):.1f} ms): longest wait {max(busy):.2f} ms, "
      f"p99 {pct(busy, 0.99):.2f} ms, {len(busy)} probes")
print(f"memory_turns: the same with no turn running: longest wait {max(idle):.2f} ms, "
      f"p99 {pct(idle, 0.99):.2f} ms, {len(idle)} probes")
feed.shutdown()
PY
