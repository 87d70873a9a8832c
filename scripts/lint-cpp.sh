#!/usr/bin/env bash
# The C++ lint that make test runs: clang-format over every tracked C++ file,
# then clang-tidy (the checks in .clang-tidy) over every tracked source. Any
# finding fails. clang-tidy reads the compile commands of a configure-only tree,
# build/lint, without g++'s precompiled headers, which clang cannot read; sources
# that came back clean are remembered in build/lint-cache (see lint_tidy.py), so
# a run after a small change lints what the change can reach.
#   JOBS   clang-tidy processes at a time (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/.."

echo "lint: clang-format"
git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror

echo "lint: clang-tidy"
cmake --preset lint >/dev/null
python3 scripts/lint_tidy.py build/lint build/lint-cache "${JOBS:-$(nproc)}"
