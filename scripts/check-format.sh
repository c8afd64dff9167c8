#!/usr/bin/env bash
# Checks the C++ sources (src tests tools bench fuzz; *.h *.cpp) against .clang-format and exits non-zero
# on any difference. With --fix, rewrites the files in place instead.
#
# Usage: scripts/check-format.sh [--fix] [file...]
#   Without files: every tracked or new (not ignored) source under src tests tools bench fuzz.
#   CLANG_FORMAT=/path/to/clang-format picks the binary (default: clang-format-14, else clang-format).
# The layout is tied to clang-format 14; other versions lay out some constructs differently.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [[ ${1:-} == --fix ]]; then
  fix=1
  shift
fi
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

cf=${CLANG_FORMAT:-}
if [[ -z $cf ]]; then
  if command -v clang-format-14 >/dev/null; then cf=clang-format-14; else cf=clang-format; fi
fi
if ! command -v "$cf" >/dev/null; then
  echo "check-format: $cf not found (apt-get install clang-format-14)" >&2
  exit 2
fi
version=$("$cf" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [[ $version != 14 ]]; then
  echo "check-format: warning: $cf is version ${version:-unknown}; the layout is kept with clang-format 14" >&2
fi

files=()
if (($#)); then
  for f in "$@"; do
    [[ -f $f ]] || { echo "check-format: $f: no such file" >&2; exit 2; }
  done
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    [[ -f $f ]] && files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- \
    'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'tools/*.h' 'tools/*.cpp' 'bench/*.h' 'bench/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp')
else
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find src tests tools bench fuzz -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
fi
if ((${#files[@]} == 0)); then
  echo "check-format: no sources found" >&2
  exit 2
fi

if ((fix)); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 6 "$cf" -i --style=file
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi

# Which files differ (in parallel), then their diagnostics one file at a time, in order.
bad=()
# shellcheck disable=SC2016 # the sh -c script expands its own arguments
while IFS= read -r f; do bad+=("$f"); done < <(
  printf '%s\0' "${files[@]}" |
    xargs -0 -P 6 -I{} sh -c '"$1" --dry-run -Werror --style=file "$2" 2>/dev/null || printf "%s\n" "$2"' _ "$cf" {} |
    sort
)
if ((${#bad[@]})); then
  for f in "${bad[@]}"; do "$cf" --dry-run --style=file "$f" 2>&1 || true; done >&2
  echo "check-format: ${#bad[@]} of ${#files[@]} files differ from .clang-format:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "check-format: apply with scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files match .clang-format"
