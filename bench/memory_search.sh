#!/usr/bin/env bash
# Memory search over 10,000 memories with 1536-float vectors: the C++ store
# against the floor of reading every vector once, and against the same
# algorithm in Python with sqlite3 and numpy (per row, vectorised on the file,
# vectorised with the matrix in memory), on the same database file, the
# embedding request excluded. Figures only.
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

cpp_json=$(MEMORY_BENCH_DIR="$dir" "$bin" --benchmark_filter='^BM_(Search|ReadFloor)10k$' \
  --benchmark_min_time=1 --benchmark_format=json 2>/dev/null)
py_json=$("$py" bench/memory/search.py "$dir" 10)

same=no
if cmp -s "$dir/cpp_result.txt" "$dir/py_result.txt"; then same=yes; fi

CPP_JSON="$cpp_json" PY_JSON="$py_json" SAME="$same" "$py" -c '
import json, os
benches = {b["name"]: b for b in json.loads(os.environ["CPP_JSON"])["benchmarks"]}
cpp_ms = benches["BM_Search10k"]["real_time"]  # the benchmark reports milliseconds
floor_ms = benches["BM_ReadFloor10k"]["real_time"]
py = json.loads(os.environ["PY_JSON"])
per_row, vectorised, in_memory = (
    py["ms_per_search"], py["vectorised_ms_per_search"], py["in_memory_ms_per_search"])
same = os.environ["SAME"]
print(f"memory search, 10,000 memories x 1536 floats: C++ {cpp_ms:.2f} ms, "
      f"{cpp_ms / floor_ms:.2f}x the floor of reading every vector once ({floor_ms:.2f} ms)")
print(f"  Python per row {per_row:.1f} ms ({per_row / cpp_ms:.1f}x C++); "
      f"numpy vectorised on the file {vectorised:.1f} ms ({vectorised / cpp_ms:.1f}x); "
      f"numpy with the matrix in memory {in_memory:.1f} ms ({in_memory / cpp_ms:.1f}x)")
agree = py["forms_agree"]
print(f"  same hits as Python: {same}; Python forms agree: {agree}")
'
