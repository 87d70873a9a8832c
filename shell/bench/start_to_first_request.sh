#!/usr/bin/env bash
# Time from starting `selvarin` to its page's first request reaching an engine
# that already runs, over several starts. Run under
# shell/tests/session_harness.sh (bench/shell_desktop.sh does).
#
#   start_to_first_request.sh <selvarin> <fake selvarin-sidecar> [runs]
set -euo pipefail
dir=$(mktemp -d)
mkdir -p "$dir/app" "$dir/rec"
cp "$1" "$dir/app/selvarin"
cp "$2" "$dir/app/selvarin-sidecar"
runs=${3:-7}
export FAKE_SIDECAR_RECORD=$dir/rec FAKE_SIDECAR_MODE=healthy
shell_pid=
engine_pid=
trap '[ -n "$shell_pid" ] && kill "$shell_pid"; [ -n "$engine_pid" ] && kill -9 "$engine_pid"; rm -rf "$dir"' EXIT

# Requests whose path starts with $1, as "T" times in nanoseconds.
page_request_time() {
  awk -v want="GET /health?visits=$1 " 'index($0, want) == 1 { hit = 1 } hit && /^T=/ { print substr($0, 3); exit }' \
    "$dir/rec/requests.txt" 2>/dev/null || true
}

run_once() {  # <visit number>; prints milliseconds
  local start t
  start=$(date +%s%N)
  "$dir/app/selvarin" 2>/dev/null &
  shell_pid=$!
  for _ in $(seq 400); do
    t=$(page_request_time "$1")
    [ -n "$t" ] && break
    sleep 0.025
  done
  [ -n "$t" ] || { echo "start_to_first_request: no page request"; exit 1; }
  sleep 1
  kill -TERM "$shell_pid"
  wait "$shell_pid" 2>/dev/null || true
  shell_pid=
  echo $(( (t - start) / 1000000 ))
}

# The first run starts the engine; the measured runs find it running.
run_once 1 >/dev/null
engine_pid=$(sed -n 's/^PID=//p' "$dir/rec/env.txt")
times=()
for i in $(seq 2 $((runs + 1))); do times+=("$(run_once "$i")"); done
sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
echo "start_to_first_request_ms runs=$runs median=$median all=[ $sorted]"
