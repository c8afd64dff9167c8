#!/usr/bin/env bash
# Installs everything, checks the source format, builds the project twice (warnings as errors; then
# AddressSanitizer + UndefinedBehaviorSanitizer with LeakSanitizer) and runs the whole test suite in both,
# then builds the decoders' fuzz programs (clang, libFuzzer) and runs each for 10 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=$(nproc)

# Fresh trees, so the libraries are compiled in batches (TESSEL_UNITY_BUILD: a third less work).
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTESSEL_WERROR=ON -DTESSEL_UNITY_BUILD=ON "$@" >/dev/null
  ninja -C "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
}

echo "== format: the sources match .clang-format"
bash scripts/check-format.sh
echo "== build and test: RelWithDebInfo, warnings as errors"
# Line tables only (-g1) in both suites: full debug info costs about 40 % of the compile time, and
# backtraces (the sanitizers' reports among them) need only lines.
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
echo "== build and test: AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" -DTESSEL_SANITIZE=ON -DTESSEL_BUILD_BENCH=OFF
echo "== fuzz: every decoder for 10 s, two at a time"
FUZZ_BUILD_JOBS=$JOBS bash scripts/fuzz.sh 10
