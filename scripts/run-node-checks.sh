#!/usr/bin/env bash
# Runs the Node.js suites that judge our fakes with clients we did not write.
# Each suite lives in a folder with a package.json and a "test" script.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for pkg in tests/fakes/*/check/package.json; do
  [ -f "$pkg" ] || continue
  dir=$(dirname "$pkg")
  echo "== $dir"
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  (cd "$dir" && npm test) || status=1
done
exit $status
