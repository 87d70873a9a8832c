#!/usr/bin/env bash
# The desktop shell under Xvfb: the page-to-shell command round trip, and the
# time from starting `selvarin` to its page's first request reaching a running
# engine. Figures only, no pass or fail.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/default}
harness=shell/tests/session_harness.sh
for f in "$BUILD/shell/shell_ipc_bench" "$BUILD/shell/testbin/selvarin" "$BUILD/shell/fakebin/selvarin-sidecar"; do
  [ -x "$f" ] || { echo "shell_desktop: $f not built, skipped"; exit 0; }
done
"$harness" "$BUILD/shell/shell_ipc_bench" 2>/dev/null | grep '^ipc_round_trip'
"$harness" shell/bench/start_to_first_request.sh "$BUILD/shell/testbin/selvarin" \
  "$BUILD/shell/fakebin/selvarin-sidecar" 2>/dev/null | grep '^start_to_first_request'
