#!/usr/bin/env bash
# Lists every tracked C and C++ file that differs from what clang-format makes of it with the
# repository's .clang-format, and exits 1 when there is one. With --fix, formats them in place.
#
#   scripts/check-format.sh [--fix]
#
# The style was set with clang-format 14 (Debian 12); another major version may format some
# constructs differently, so the check says which version it ran.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
[ "${1:-}" = --fix ] && fix=1
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is not installed" >&2
  exit 2
fi
version=$(clang-format --version)
mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp')
if [ "$fix" -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 clang-format -i --style=file
  exit 0
fi
differ=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 1 sh -c \
  'clang-format --style=file "$1" | cmp -s - "$1" || echo "$1"' _ | sort)
if [ -n "$differ" ]; then
  count=$(printf '%s\n' "$differ" | wc -l)
  echo "check-format: $count of ${#files[@]} files differ from .clang-format ($version):"
  printf '  %s\n' $differ
  echo "check-format: run scripts/check-format.sh --fix"
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format makes them ($version)"
