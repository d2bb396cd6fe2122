#!/usr/bin/env bash
# Runs the tests of a sanitizer build and fails when any process left a report.
#   scripts/sanitizer-tests.sh <build dir> [ctest arguments...]
# Every program of the build writes its reports into <build dir>/sanitizer-reports (compiled in,
# see cmake/sanitizer_defaults.cpp), so the daemon, its workers and the serve fronts a test starts
# are checked as well as the test programs themselves.
set -uo pipefail
build=${1:?build directory}
shift
reports=$build/sanitizer-reports
# `make sanitize` and `make tsan` empty it before they build: reports of the build's own test
# discovery count too.
mkdir -p "$reports"
(cd "$build" && ctest --output-on-failure --timeout 900 "$@")
status=$?
mapfile -t found < <(find "$reports" -type f -size +0 | sort)
if [ "${#found[@]}" -gt 0 ]; then
  echo "sanitizer: ${#found[@]} report(s) in $reports:" >&2
  for f in "${found[@]}"; do
    echo "==== $f" >&2
    head -n 80 "$f" >&2
  done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  exit "$status"
fi
echo "sanitizer: no reports in $reports"
