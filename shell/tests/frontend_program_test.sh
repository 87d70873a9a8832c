#!/usr/bin/env bash
# The product `selvarin` with the built front end, run by session_harness.sh
# beside the fake engine: the page's bridge gets the engine's address and token
# from the shell, and its requests reach the engine with the app origin and
# that token (header names match in any case).
#
#   frontend_program_test.sh <selvarin> <fake selvarin-sidecar>
set -euo pipefail
dir=$(mktemp -d)
mkdir -p "$dir/app" "$dir/rec"
cp "$1" "$dir/app/selvarin"
cp "$2" "$dir/app/selvarin-sidecar"
export FAKE_SIDECAR_RECORD=$dir/rec FAKE_SIDECAR_MODE=healthy
shell_pid=
cleanup() {
  if [ -n "$shell_pid" ]; then kill "$shell_pid" 2>/dev/null || true; fi
  engine_pid=$(sed -n 's/^PID=//p' "$dir/rec/env.txt" 2>/dev/null || true)
  if [ -n "$engine_pid" ]; then kill -9 "$engine_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/stderr "$dir"/rec/*; do echo "== $f"; cat "$f"; done; exit 1; }

"$dir/app/selvarin" 2>"$dir/stderr" &
shell_pid=$!
# The first request head that starts with the given line and comes from the
# page (the shell's own probe carries no origin).
page_request() {  # <request line>
  awk -v RS='\n--\n' -v want="$1" \
    'index($0, want) == 1 && index($0, "\nOrigin: selvarin://localhost\r\n") { print; exit }' \
    "$dir/rec/requests.txt" 2>/dev/null || true
}
for _ in $(seq 300); do
  req=$(page_request "GET /health HTTP/1.1")
  [ -n "$req" ] && break
  sleep 0.1
done
[ -n "$req" ] || fail "no health request from the page"
token=$(sed -n 's/^SELVARIN_AUTH_TOKEN=//p' "$dir/rec/env.txt")
[ -n "$token" ] || fail "the engine got no token"
grep -qi $'^X-Selvarin-Token: '"$token"$'\r$' <<<"$req" || fail "page request without the token"
connect=$(page_request "POST /mt5/connect HTTP/1.1")
[ -n "$connect" ] || fail "no connect request from the page"
grep -qi $'^X-Selvarin-Token: '"$token"$'\r$' <<<"$connect" || fail "connect request without the token"
echo "front end program test passed"
