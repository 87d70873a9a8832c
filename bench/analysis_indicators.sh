#!/usr/bin/env bash
# analyze_rates on 500 bars against the npm package technicalindicators computing
# the same indicators and structure on the same bars in Node.js. Figures only.
#
# The two sides do not do the same work, and the figure says so: the
# technicalindicators calls compute each indicator's whole series over the 500
# bars and the script keeps the last value, while the engine runs the
# recursive ones (EMA 20/50/200, MACD) over the whole series as their
# recursion needs but computes the windowed ones (RSI, ATR, Bollinger bands,
# stochastic, ADX) at the newest bar only, from the values they need. Both
# build the same structure (session range, Fibonacci levels, swing points) and
# the engine also builds its JSON answer.
# BUILD_DIR picks the build with the C++ benchmark (default build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build/default}"
bin="$build/bench/selvarin_analysis_analysis_bench"
if [ ! -x "$bin" ]; then
  echo "analysis bench: $bin not built" >&2
  exit 1
fi

pkg=bench/analysis
if [ ! -f "$pkg/package-lock.json" ]; then
  (cd "$pkg" && npm install --no-audit --no-fund --loglevel=error)
elif [ ! -d "$pkg/node_modules" ] || [ "$pkg/package-lock.json" -nt "$pkg/node_modules" ]; then
  (cd "$pkg" && npm ci --no-audit --no-fund --loglevel=error)
fi

node_json=$(node "$pkg/indicators.mjs")
cpp_json=$("$bin" --benchmark_filter='^BM_AnalyzeRates500$' --benchmark_min_time=1 \
  --benchmark_format=json 2>/dev/null)

NODE_JSON="$node_json" CPP_JSON="$cpp_json" node -e '
  const js = JSON.parse(process.env.NODE_JSON);
  const cpp = JSON.parse(process.env.CPP_JSON).benchmarks[0];
  const cppUs = cpp.cpu_time;  // the benchmark reports microseconds
  console.log(`analyze_rates, 500 bars: C++ ${cppUs.toFixed(1)} us; ` +
    `technicalindicators ${js.us_per_call.toFixed(1)} us; ` +
    `C++ is ${(js.us_per_call / cppUs).toFixed(1)}x faster`);
  console.log("  work: technicalindicators computes the whole series of every indicator and keeps " +
    "the last value; the engine computes EMA and MACD over the series and the windowed " +
    "indicators (RSI, ATR, Bollinger, stochastic, ADX) at the newest bar only, and builds its JSON answer");
'
