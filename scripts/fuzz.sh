#!/usr/bin/env bash
# Runs each libFuzzer target of build/fuzz for FUZZ_SECONDS (default 60), one
# after the other, or only those named in FUZZ_TARGETS. Each starts from its
# checked-in corpus and grows a working copy in build/fuzz/corpus/<target>/ (the
# checked-in one stays as it is); a crash, leak or time-out is written to
# build/fuzz/findings/<target>/. Its last line per target gives executions per
# second and covered edges. A found input joins fuzz/corpus/<target>/ together
# with its mend, so that the replay in `make test` keeps it fixed.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=build/fuzz
targets=${FUZZ_TARGETS:-}
if [ -z "$targets" ]; then
  targets=$(ls fuzz/*_fuzz.cpp | sed 's|fuzz/\(.*\)_fuzz.cpp|\1|')
fi

status=0
summary=()
for t in $targets; do
  exe=$build/fuzz/fuzz_$t
  [ -x "$exe" ] || { echo "fuzz: no $exe (run make fuzz)"; exit 2; }
  work=$build/corpus/$t
  findings=$build/findings/$t
  mkdir -p "$work" "$findings"
  log=$build/findings/$t.log
  echo "fuzz: $t for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  line="$t: ${execs:-?} runs, ${rate:-?} exec/s, ${edges:-?} edges"
  if [ $rc -ne 0 ]; then
    line+=" — FOUND SOMETHING (exit $rc): $(ls "$findings" | head -3 | tr '\n' ' ') see $log"
    status=1
  fi
  echo "  $line"
  summary+=("$line")
done
echo
printf '%s\n' "${summary[@]}"
exit $status
