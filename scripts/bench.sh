#!/usr/bin/env bash
# Runs every benchmark binary and bench script; figures only, no pass or fail.
set -uo pipefail
cd "$(dirname "$0")/.."
for b in build/default/bench/*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for s in bench/*.sh; do
  [ -f "$s" ] || continue
  echo "== $s"
  bash "$s"
done
