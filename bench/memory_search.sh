#!/usr/bin/env bash
# Memory search over 10,000 memories with 1536-float vectors: the C++ store
# against the same algorithm in Python with sqlite3 and numpy, on the same
# database file, the embedding request excluded. Figures only.
# BUILD_DIR picks the build with the C++ benchmark (default build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build/default}"
bin="$build/bench/selvarin_memory_memory_bench"
if [ ! -x "$bin" ]; then
  echo "memory bench: $bin not built" >&2
  exit 1
fi
# Debian's interpreter, where python3-numpy is installed.
py=/usr/bin/python3

dir=$(mktemp -d /tmp/selvarin-memory-search-XXXXXX)
trap 'rm -rf "$dir"' EXIT

cpp_json=$(MEMORY_BENCH_DIR="$dir" "$bin" --benchmark_filter='^BM_Search10k$' \
  --benchmark_min_time=1 --benchmark_format=json 2>/dev/null)
py_json=$("$py" bench/memory/search.py "$dir" 10)

same=no
if cmp -s "$dir/cpp_result.txt" "$dir/py_result.txt"; then same=yes; fi

CPP_JSON="$cpp_json" PY_JSON="$py_json" SAME="$same" "$py" -c '
import json, os
cpp = json.loads(os.environ["CPP_JSON"])["benchmarks"][0]
py_ms = json.loads(os.environ["PY_JSON"])["ms_per_search"]
cpp_ms = cpp["real_time"]  # the benchmark reports milliseconds
same = os.environ["SAME"]
print(f"memory search, 10,000 memories x 1536 floats: C++ {cpp_ms:.2f} ms; "
      f"Python sqlite3+numpy {py_ms:.1f} ms; C++ is {py_ms / cpp_ms:.1f}x faster; "
      f"same hits: {same}")
'
