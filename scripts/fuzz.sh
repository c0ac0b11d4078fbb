#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for
# SECONDS (default 60) on its seed corpus, fuzz/corpus/NAME (new inputs go
# to build-fuzz/fuzz/corpus/NAME, the tree's seeds stay as they are).
# A crash, a time-out of one input or a leak fails the run; its input is
# kept in build-fuzz/fuzz/findings/NAME/ and the log's end is printed.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default: every target)
#   FUZZ_BUILD_DIR  build directory (default: build-fuzz)
#   JOBS            build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
build=${FUZZ_BUILD_DIR:-build-fuzz}

BUILD_DIR="$build" TARGETS=fuzz_targets scripts/setup.sh \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DFERROX_FUZZ=ON -DFERROX_TESTS=OFF -DFERROX_BENCH=OFF >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for bin in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi

failed=()
for name in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$name"
  work="$build/fuzz/corpus/$name"
  findings="$build/fuzz/findings/$name"
  log="$build/fuzz/$name.log"
  mkdir -p "$work" "$findings" "fuzz/corpus/$name"
  if "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${runs:-?} inputs in ${seconds} s, nothing found"
  else
    echo "fuzz $name: FAILED; the input is in $findings/, the log in $log:"
    tail -n 40 "$log"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds} s each, nothing found"
