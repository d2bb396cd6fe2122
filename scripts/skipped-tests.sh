#!/usr/bin/env bash
# Lists the tests the last ctest run in BUILD_DIR skipped, one a line: "<test>: <reason>", the
# reason being the message the test gave when it skipped. Prints nothing when none was skipped.
# Exits 2 when the build directory holds no record of a ctest run.
#
#   scripts/skipped-tests.sh BUILD_DIR
#
# Reads BUILD_DIR/Testing/Temporary/LastTest.log, which each ctest run rewrites: call it after
# every run whose skips are wanted. A test counts as skipped when ctest matched its skip pattern
# (GoogleTest's "[  SKIPPED ]" line, set for every discovered test).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
log=$1/Testing/Temporary/LastTest.log
if [ ! -r "$log" ]; then
  echo "skipped-tests: no ctest run recorded in $1 ($log)" >&2
  exit 2
fi
awk '
  # The record of one test runs from "N/M Testing: NAME" to the next such line.
  function flush() {
    if (name != "" && skipped) print name ": " (reason != "" ? reason : "(no reason given)")
    name = ""; skipped = 0; reason = ""; in_reason = 0; in_output = 0
  }
  /^[0-9]+\/[0-9]+ Testing: / { flush(); name = substr($0, index($0, "Testing: ") + 9); next }
  /^Skip regular expression found in output/ { skipped = 1; next }
  /^Output:$/ { in_output = 1; next }
  /^<end of output>$/ { in_output = 0; in_reason = 0; next }
  # GoogleTest prints "<file>:<line>: Skipped", then the message, up to a blank line or the
  # "[  SKIPPED ]" line.
  in_output && /: Skipped$/ { in_reason = 1; next }
  in_reason && (/^$/ || /^\[  SKIPPED \]/) { in_reason = 0; next }
  in_reason { reason = reason (reason != "" ? " " : "") $0; next }
  END { flush() }
' "$log"
