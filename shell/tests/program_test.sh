#!/usr/bin/env bash
# The program itself, run by session_harness.sh: a test copy of `selvarin`
# beside the fake engine. The first run starts the engine on its fixed port and
# shows the page, whose request carries the app origin and the token kept in
# the credential store; told to end, it stops that engine. The second run
# starts its engine with the same token (so the token was stored) and the page
# finds the local storage of the first run.
#
#   program_test.sh <selvarin> <fake selvarin-sidecar>
#   SELVARIN_SCREENSHOT=<file.png> keeps a screenshot of the first run.
set -euo pipefail
dir=$(mktemp -d)
mkdir -p "$dir/app" "$dir/rec"
cp "$1" "$dir/app/selvarin"
cp "$2" "$dir/app/selvarin-sidecar"
export FAKE_SIDECAR_RECORD=$dir/rec FAKE_SIDECAR_MODE=healthy
shell_pid=
engine_pid=
cleanup() {
  if [ -n "$shell_pid" ]; then kill "$shell_pid" 2>/dev/null || true; fi
  if [ -n "$engine_pid" ]; then kill -9 "$engine_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/stderr* "$dir"/rec/*; do echo "== $f"; cat "$f"; done; exit 1; }

wait_for() {  # <file> <text>
  for _ in $(seq 200); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$2' in $1"
}

run_shell() {  # <run number>
  "$dir/app/selvarin" 2>"$dir/stderr$1" &
  shell_pid=$!
  wait_for "$dir/rec/requests.txt" "GET /health?visits=$1 "
  # The line is written once the start's answer reaches the window's loop,
  # which a busy machine may run after the page has already asked.
  wait_for "$dir/stderr$1" "selvarin sidecar ready on port 8765"
  grep -qx "selvarin sidecar ready on port 8765" "$dir/stderr$1" || fail "no ready line"
}

stop_shell() {
  sleep 1  # local storage is written shortly after the change
  kill -TERM "$shell_pid"
  wait "$shell_pid" 2>/dev/null || true
  shell_pid=
}

run_shell 1
engine_pid=$(sed -n 's/^PID=//p' "$dir/rec/env.txt")
token=$(sed -n 's/^SELVARIN_AUTH_TOKEN=//p' "$dir/rec/env.txt")
[[ $token =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] ||
  fail "token '$token' is not a version-4 UUID"
page=$(awk '/^GET \/health\?visits=1 /,/^--$/' "$dir/rec/requests.txt")
grep -q $'^Origin: selvarin://localhost\r$' <<<"$page" || fail "page request without the app origin"
grep -q $'^X-Selvarin-Token: '"$token"$'\r$' <<<"$page" || fail "page request without the token"
if [ -n "${SELVARIN_SCREENSHOT:-}" ]; then
  sleep 1
  import -window root "$SELVARIN_SCREENSHOT"
fi
stop_shell
for _ in $(seq 100); do kill -0 "$engine_pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$engine_pid" 2>/dev/null || fail "the engine outlived the shell"
engine_pid=

run_shell 2
engine_pid=$(sed -n 's/^PID=//p' "$dir/rec/env.txt")
[ "$(sed -n 's/^SELVARIN_AUTH_TOKEN=//p' "$dir/rec/env.txt")" = "$token" ] || fail "the token was not kept"
stop_shell
echo "program test passed"
