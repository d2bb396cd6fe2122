#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ (instrumented, with AddressSanitizer)
# and runs each one for a bounded time. The project's own
# build keeps g++; this directory has a configure of its own.
#
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_BUILD     build directory (default <repo>/build-fuzz)
#   FUZZ_JOBS      build jobs (default: the number of processors)
#
# The corpus grown by earlier runs is kept in $FUZZ_BUILD/corpus/<target>; a crash leaves
# its input in $FUZZ_BUILD/artifacts/<target>/ and makes this script fail.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${FUZZ_BUILD:-$repo/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
targets=(line_reader_fuzz worker_frame_fuzz)

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is needed; installing clang" >&2
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends clang >&2
fi

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-g1 -DTAVRIN_FUZZ=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: $t for ${seconds}s" >&2
  if ! "$build/$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -dict="$here/$name.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$corpus" "$here/seeds/$name" 2>"$build/$name.log"; then
    echo "fuzz: $t FAILED; input in $artifacts, log $build/$name.log" >&2
    tail -n 40 "$build/$name.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/$name.log" >&2 || true
  fi
done
exit $status
