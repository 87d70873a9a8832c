#!/usr/bin/env bash
# The C++ lint: clang-format over every tracked C++ file, then clang-tidy (the
# checks in .clang-tidy) over every tracked source; any finding fails. make test
# runs the clang-tidy half (TIDY_ONLY=1: its format-check step does the other),
# make lint both. clang-tidy reads the compile commands of a configure-only tree,
# build/lint, without g++'s precompiled headers, which clang cannot read.
# Sources that came back clean are remembered in the user's cache folder, beside
# ccache's and shared by every clone (see lint_tidy.py), so a run after a small
# change lints what the change can reach, and a fresh clone of a commit linted
# before lints nothing.
#   JOBS        clang-tidy processes at a time (default: the processor count)
#   TIDY_CACHE  the folder of remembered clean runs
#               (default: ${XDG_CACHE_HOME:-~/.cache}/selvarin-clang-tidy)
#   TIDY_ONLY   1: skip clang-format
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TIDY_ONLY:-0}" != 1 ]; then
  echo "lint: clang-format"
  git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
fi

echo "lint: clang-tidy"
cmake --preset lint >/dev/null
cache="${TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/selvarin-clang-tidy}"
python3 scripts/lint_tidy.py build/lint "$cache" "${JOBS:-$(nproc)}"
