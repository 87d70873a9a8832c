#!/usr/bin/env bash
# The web bundle's gzipped sizes and its boot to the first screen in Chromium against
# the engine of the default build; figures only.
set -euo pipefail
cd "$(dirname "$0")/../web"
npm run --silent bench
