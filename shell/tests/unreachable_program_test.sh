#!/usr/bin/env bash
# The product `selvarin` with the built front end when its engine cannot
# serve, run by session_harness.sh beside the fake engine. An engine that
# cannot open its database (the fake writes the engine's lines for that) ends
# at once, and the shell says so with the exit status and the engine's own
# last line; with a foreign server on the port, the unreachable screen's Retry
# button keeps the keyboard focus, so Enter retries again and again.
#
#   unreachable_program_test.sh <selvarin> <fake selvarin-sidecar>
#   SELVARIN_SCREENSHOT=<prefix> keeps a screenshot of each screen.
set -euo pipefail
command -v xdotool >/dev/null || { echo "skipped: xdotool is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }
dir=$(mktemp -d)
mkdir -p "$dir/app"
cp "$1" "$dir/app/selvarin"
cp "$2" "$dir/app/selvarin-sidecar"
program=$dir/app/selvarin
export SELVARIN_DATA_DIR=$dir/data
mkdir -p "$SELVARIN_DATA_DIR"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$dir"/stderr*; do echo "== $f"; cat "$f"; done
  exit 1
}
shot() {
  if [ -n "${SELVARIN_SCREENSHOT:-}" ] && command -v import >/dev/null; then
    mkdir -p "$(dirname "$SELVARIN_SCREENSHOT")"
    import -window root "$SELVARIN_SCREENSHOT-$1.png"
  fi
}
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }
wait_count() {  # <file> <text> <count>: until the file holds the text that often
  for _ in $(seq 300); do
    [ "$(count "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.2
  done
  fail "'$2' seen $(count "$1" "$2") times in $1, not $3"
}
start_product() {  # <run name>
  "$program" 2>"$dir/stderr-$1" &
  shell_pid=$!
  pids+=("$shell_pid")
  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Selvarin$' | head -1)
  [ -n "$window" ] || fail "no window"
}
stop_product() {
  kill -TERM "$shell_pid"
  local rc=0
  wait "$shell_pid" || rc=$?
  [ "$rc" = 0 ] || fail "the shell ended with $rc"
}

# A database the engine cannot open: the start fails at once and names why.
export FAKE_SIDECAR_MODE=fail_start
start_product corrupt
wait_count "$dir/stderr-corrupt" "sidecar auto-start failed: " 1
grep -F "sidecar auto-start failed: Trading engine on port 8765 exited with status 1 before it became ready: " \
  "$dir/stderr-corrupt" | grep -qF "selvarin.db: file is not a database" ||
  fail "the failure does not name the exit status and the engine's line"
# The page's own start attempt fails the same way (a second failure in the
# engine's log); then it shows the unreachable screen.
wait_count "$SELVARIN_DATA_DIR/logs/sidecar.log" "Application startup failed" 2
sleep 3
shot corrupt-database
stop_product
export FAKE_SIDECAR_MODE=healthy

# A foreign server on the port: Enter on the focused Retry button retries, and
# still does after a failed retry.
python3 -m http.server --bind 127.0.0.1 8765 >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null && break; sleep 0.1; done
start_product busy
busy="busy with unmatched sidecar"
# The launch, then the page's own ensure.
wait_count "$dir/stderr-busy" "$busy" 2
sleep 3
shot port-in-use
xdotool windowfocus --sync "$window"
xdotool key Tab
sleep 0.3
xdotool key Return
wait_count "$dir/stderr-busy" "$busy" 3
sleep 2  # the refresh after the restart fails and the button is back
shot after-retry
xdotool key Return
wait_count "$dir/stderr-busy" "$busy" 4
stop_product
echo "unreachable program test passed"
