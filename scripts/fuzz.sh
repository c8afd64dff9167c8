#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS] [TARGET...]: builds the fuzz tree (fuzz/, clang, libFuzzer + ASan + UBSan)
# in build/fuzz and runs every target (or the named ones) for SECONDS each (default 60), two at a time.
# One line per target: executions, corpus units added, crashes. Exits non-zero when any target found a
# crash, a leak, undefined behaviour, a time-out or ran out of memory; the input is kept in
# build/fuzz/artifacts/<target>/ (docs/fuzzing.md tells how to reproduce it).
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-60}
[[ $# -gt 0 ]] && shift
ROOT=$PWD
OUT=$ROOT/build/fuzz

CC=clang CXX=clang++ cmake -S fuzz -B "$OUT" -G Ninja -DTESSEL_BUILD_FUZZ=ON >/dev/null
mkdir -p "$OUT/work"
if ! ninja -C "$OUT" -j "${FUZZ_BUILD_JOBS:-3}" >"$OUT/work/build.log" 2>&1; then
  cat "$OUT/work/build.log"
  exit 1
fi

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export LSAN_OPTIONS=suppressions=$ROOT/scripts/lsan.supp
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export QT_QPA_PLATFORM=offscreen

run_one() {
  local t=$1 work=$OUT/work/$t art=$OUT/artifacts/$t
  mkdir -p "$work" "$art" "fuzz/corpus/$t"
  local rc=0
  "$OUT/$t" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 \
    -artifact_prefix="$art/" "$work" "fuzz/corpus/$t" >"$OUT/work/$t.log" 2>&1 || rc=$?
  local runs new crashes
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/work/$t.log" | tail -1)
  new=$(sed -n 's/^stat::new_units_added: *//p' "$OUT/work/$t.log" | tail -1)
  crashes=$(find "$art" -type f | wc -l)
  local verdict=ok
  if [[ $rc -ne 0 ]]; then
    verdict="FAILED (exit $rc, log $OUT/work/$t.log)"
    [[ $crashes -eq 0 ]] && crashes=1
  fi
  printf '%-18s runs=%-10s new=%-6s crashes=%s %s\n' "$t" "${runs:-0}" "${new:-0}" "$crashes" "$verdict"
  [[ $rc -eq 0 ]]
}

failed=0
pids=()
for t in "${targets[@]}"; do
  if [[ ! -x $OUT/$t ]]; then
    echo "$t: no such fuzz target" >&2
    failed=1
    continue
  fi
  # Earlier findings of this target are cleared, so what is left after a run is this run's.
  rm -rf "${OUT:?}/artifacts/$t"
  run_one "$t" &
  pids+=($!)
  if [[ ${#pids[@]} -ge ${FUZZ_JOBS:-2} ]]; then
    wait -n || failed=1
    live=()
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && live+=("$p"); done
    pids=("${live[@]}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
