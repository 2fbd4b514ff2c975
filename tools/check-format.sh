#!/usr/bin/env bash
# Fails when a tracked C/C++ file differs from what the root .clang-format makes of it.
# With --fix, formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' '*.inc' '*.hpp' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.inc' \) -print)
[ ${#files[@]} -eq 0 ] && exit 0
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format -i
  exit 0
fi
# clang-format names each differing file in its warnings ("FILE:LINE:COL: error: ...").
out=$(printf '%s\0' "${files[@]}" | xargs -0 -n 60 clang-format --dry-run --Werror 2>&1 |
  sed -nE 's/^([^ :]+):[0-9]+:[0-9]+: (warning|error): .*/\1/p' | sort -u || true)
if [ -n "$out" ]; then
  echo "check-format: not formatted (run tools/check-format.sh --fix):" >&2
  echo "$out" >&2
  exit 1
fi
