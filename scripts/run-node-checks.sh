#!/usr/bin/env bash
# Runs the Node.js suites: those that judge our fakes with clients we did not write
# (each in a folder with a package.json and a "test" script), then the web front end's
# lint and formatting check, its unit and component tests and its browser tests against
# the built bundle and engine.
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
echo "== web"
if [ ! -f web/node_modules/.package-lock.json ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
fi
(cd web && npm run --silent lint) || status=1
(cd web && npx --no-install prettier --check src e2e *.ts) || status=1
(cd web && npm test --silent) || status=1
echo "== web in Chromium"
(cd web && npm run --silent test:e2e) || status=1
exit $status
