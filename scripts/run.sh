#!/usr/bin/env bash
# The program's main job, as far as it is built.
set -euo pipefail
bin=${1:-build/tavrin}
"$bin" --help
