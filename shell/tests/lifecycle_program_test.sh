#!/usr/bin/env bash
# The program's life beside the fake engine, run by session_harness.sh: one
# instance per user (a second launch shows the first one's window and ends),
# and an engine that never outlives the shell that started it, whether the
# shell is told to end (SIGTERM, SIGHUP, SIGINT), is killed outright or loses
# its display.
#
#   lifecycle_program_test.sh <selvarin> <fake selvarin-sidecar>
set -euo pipefail
command -v xdotool >/dev/null || { echo "skipped: xdotool is not installed"; exit 77; }
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is not installed"; exit 77; }
dir=$(mktemp -d)
mkdir -p "$dir/app"
cp "$1" "$dir/app/selvarin"
cp "$2" "$dir/app/selvarin-sidecar"
export FAKE_SIDECAR_MODE=healthy
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/stderr* "$dir"/rec*/*; do echo "== $f"; cat "$f"; done; exit 1; }
wait_for() {  # <command...>: until it succeeds, at most 20 s
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

# Starts the shell with its own record directory; sets shell_pid and engine_pid.
run=0
start_shell() {
  run=$((run + 1))
  mkdir -p "$dir/rec$run"
  FAKE_SIDECAR_RECORD=$dir/rec$run "$dir/app/selvarin" 2>"$dir/stderr$run" &
  shell_pid=$!
  pids+=("$shell_pid")
  wait_for grep -qx "selvarin sidecar ready on port 8765" "$dir/stderr$run" ||
    fail "run $run: the shell did not start the engine"
  engine_pid=$(sed -n 's/^PID=//p' "$dir/rec$run/env.txt")
  pids+=("$engine_pid")
}

# A second launch raises the first one's window and ends; the first keeps
# its one engine.
start_shell
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Selvarin$' | head -1)
[ -n "$window" ] || fail "no window"
xdotool windowunmap --sync "$window"
# Bounded only so that a second launch that stays shows as a failure, not a hang.
rc=0
timeout 60 "$dir/app/selvarin" 2>"$dir/stderr-second" || rc=$?
[ "$rc" = 0 ] || fail "the second launch ended with $rc instead of handing over to the first"
grep -q "already running" "$dir/stderr-second" || fail "the second launch did not say why it ended"
wait_for xdotool search --onlyvisible --name '^Selvarin$' >/dev/null || fail "the first window was not shown"
kill -0 "$shell_pid" || fail "the first shell ended"
[ "$(sed -n 's/^PID=//p' "$dir/rec1/env.txt")" = "$engine_pid" ] || fail "a second engine was started"

# Told to end, the shell quits as from the tray: exit 0, engine stopped.
for sig in TERM HUP INT; do
  if [ "$sig" != TERM ]; then start_shell; fi
  kill -s "$sig" "$shell_pid"
  rc=0
  wait "$shell_pid" || rc=$?
  [ "$rc" = 0 ] || fail "SIG$sig: the shell ended with $rc, not through Quit"
  wait_for gone "$engine_pid" || fail "SIG$sig: the engine outlived the shell"
done

# Killed outright, the shell cannot stop anything: the engine is told by the
# system and shuts down by itself.
start_shell
kill -9 "$shell_pid"
wait_for gone "$engine_pid" || fail "SIGKILL: the engine outlived the shell"
grep -qx SIGTERM "$dir/rec$run/signals.txt" || fail "SIGKILL: the engine was not asked to stop"

# The display goes away (a logout): the shell ends and so does its engine.
display=$((200 + $$ % 5000))
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp 2>/dev/null &
xvfb=$!
pids+=("$xvfb")
wait_for test -e "/tmp/.X11-unix/X$display" || fail "no private display"
DISPLAY=:$display start_shell
kill "$xvfb"
wait_for gone "$shell_pid" || fail "the shell outlived its display"
wait_for gone "$engine_pid" || fail "the engine outlived the display"
echo "lifecycle program test passed"
