#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the project's sources under src/ and prints each finding
# once, then a count per check. Exits 1 when there is any finding, 2 when the lint itself cannot run.
#
# Usage: scripts/lint.sh [file.cpp...]     (default: every src/**/*.cpp in the build's compile database)
#   LINT_BUILD_DIR  build tree with compile_commands.json (default build/lint; configured here if missing)
#   LINT_JOBS       parallel clang-tidy processes (default 6)
#   LINT_VERBOSE=1  also print clang-tidy's full output (with the code excerpts)
#   CLANG_TIDY      clang-tidy binary (default clang-tidy-14, else clang-tidy)
#   LINT_RUNNER=xargs  run clang-tidy through xargs -P even when run-clang-tidy is installed
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${LINT_BUILD_DIR:-build/lint}
jobs=${LINT_JOBS:-6}

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

tidy=${CLANG_TIDY:-}
if [[ -z $tidy ]]; then
  if command -v clang-tidy-14 >/dev/null; then tidy=clang-tidy-14; else tidy=clang-tidy; fi
fi
command -v "$tidy" >/dev/null || { echo "lint: $tidy not found (apt-get install clang-tidy-14)" >&2; exit 2; }
runner=
if [[ ${LINT_RUNNER:-} != xargs ]]; then
  name=$(basename "$tidy")
  for r in "run-${name}" run-clang-tidy; do
    if command -v "$r" >/dev/null; then runner=$r; break; fi
  done
fi

# A build tree for the compile commands (configured here once; ninja refreshes it when CMake files or
# the source list change). Only moc output is needed before linting: each target's automoc step is run
# on its own, so linting never waits for the libraries to compile.
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_BENCH=OFF \
    >/dev/null || { echo "lint: configuring $build failed" >&2; exit 2; }
fi
ninja -C "$build" build.ninja >/dev/null || { echo "lint: refreshing $build failed" >&2; exit 2; }
# (The QML cache's own moc step needs C++ that qmlcachegen writes first; that code is Qt's, not linted.)
mapfile -t automoc < <(ninja -C "$build" -t targets all | sed -nE 's/^([^ :]+_autogen\/timestamp): .*/\1/p' |
  grep -v '_qmlcache_autogen/' | sort -u)
for t in "${automoc[@]}"; do
  sh -c "$(ninja -C "$build" -t commands -s "$t")" >/dev/null || { echo "lint: moc for $t failed" >&2; exit 2; }
done

# The commands are g++'s: drop the GCC-only flags clang rejects (C++20 mode enables coroutines in clang
# without -fcoroutines); warnings clang does not know are silenced by -Wno-unknown-warning-option below.
db=$build/tidy
mkdir -p "$db"
if [[ ! -f $db/compile_commands.json || $build/compile_commands.json -nt $db/compile_commands.json ]]; then
  sed -E 's/ -(fcoroutines|fno-gnu-unique|fconcepts-diagnostics-depth=[0-9]+)([ "])/\2/g' \
    "$build/compile_commands.json" >"$db/compile_commands.json"
fi

root_re=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
header_filter="^$root_re/src/.*\\.h\$"
args=(-quiet "-header-filter=$header_filter" -extra-arg=-Wno-unknown-warning-option)

mapfile -t known < <(sed -nE 's/^ *"file": "(.*)",?$/\1/p' "$db/compile_commands.json" | sort -u)
declare -A in_db=()
for f in "${known[@]}"; do in_db[$f]=1; done
files=()
if (($#)); then
  for f in "$@"; do
    [[ -f $f ]] || { echo "lint: $f: no such file" >&2; exit 2; }
    abs="$(cd "$(dirname "$f")" && pwd)/$(basename "$f")"
    [[ -n ${in_db[$abs]:-} ]] || { echo "lint: $f is not in $db/compile_commands.json" >&2; exit 2; }
    files+=("$abs")
  done
else
  mapfile -t files < <(printf '%s\n' "${known[@]}" | grep -E "^$root_re/src/.*\\.cpp\$")
fi
((${#files[@]})) || { echo "lint: no sources in $db/compile_commands.json" >&2; exit 2; }

log=$build/clang-tidy.log
start=$SECONDS
status=0
if [[ -n $runner ]]; then
  files_re=()
  for f in "${files[@]}"; do files_re+=("^$(printf '%s' "$f" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"); done
  "$runner" -clang-tidy-binary "$(command -v "$tidy")" -p "$db" -j "$jobs" "${args[@]}" "${files_re[@]}" \
    >"$log" 2>&1 || status=$?
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" "$tidy" -p "$db" "${args[@]}" >"$log" 2>&1 || status=$?
fi
elapsed=$((SECONDS - start))

if [[ ${LINT_VERBOSE:-} == 1 ]]; then sed 's/\x1b\[[0-9;]*m//g' "$log"; fi

# One line per finding (a header's finding is reported by every file that includes it).
# run-clang-tidy colours its output; paths may hold "dir/../".
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): .* \[[A-Za-z0-9.,_-]+\]$' |
  sed -E ':a; s|/[^/]+/\.\./|/|; ta' | sed "s|^$root/||" | sort -u -t: -k1,1 -k2,2n -k3,3n -k4 || true)
if [[ -n $findings ]]; then
  printf '%s\n' "$findings"
  echo
  echo "lint: findings per check:"
  printf '%s\n' "$findings" | sed -E 's/.*\[([^]]+)\]$/\1/' | tr ',' '\n' | sort | uniq -c | sort -rn
  count=$(printf '%s\n' "$findings" | wc -l)
  echo "lint: $count findings in ${#files[@]} files (${elapsed}s); full output in $log"
  exit 1
fi
if ((status != 0)); then
  cat "$log" >&2
  echo "lint: clang-tidy failed (exit $status)" >&2
  exit 2
fi
echo "lint: ${#files[@]} files, no findings (${elapsed}s)"
