#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for
# SECONDS (default 60) on its seed corpus, fuzz/corpus/NAME (new inputs go
# to build-fuzz/fuzz/corpus/NAME, the tree's seeds stay as they are).
# A crash, a leak, or one input over the limits of a unit (UNIT_SECONDS of
# time, an allocation of MALLOC_LIMIT_MB, RSS_LIMIT_MB in all) fails the
# run; its input is kept in build-fuzz/fuzz/findings/NAME/ and the log's
# end is printed.  A failing input belongs in fuzz/corpus/NAME/ once fixed:
# the tests replay every file there (FuzzReplay.NAME).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default: every target)
#        scripts/fuzz.sh --merge [TARGET...]
#   --merge         folds what earlier runs found (build-fuzz/fuzz/corpus/)
#                   into fuzz/corpus/, only the inputs that add coverage,
#                   so that a grown corpus is kept in the tree
#   FUZZ_BUILD_DIR  build directory (default: build-fuzz)
#   JOBS            build jobs (default: all cores)
#   UNIT_SECONDS, MALLOC_LIMIT_MB, RSS_LIMIT_MB   per-input limits
#                   (default 5, 768, 2048); a unit slower than a second is
#                   reported in the log
set -euo pipefail
cd "$(dirname "$0")/.."
merge=0
if [[ ${1:-} == --merge ]]; then
  merge=1
  shift
  seconds=0
else
  seconds=${1:-60}
  shift $(($# > 0 ? 1 : 0))
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}
unit_seconds=${UNIT_SECONDS:-5}
malloc_limit=${MALLOC_LIMIT_MB:-768}
rss_limit=${RSS_LIMIT_MB:-2048}

BUILD_DIR="$build" TARGETS=fuzz_targets scripts/setup.sh \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DFERROX_FUZZ=ON -DFERROX_TESTS=OFF -DFERROX_BENCH=OFF >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for bin in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi
limits=(-max_len=65536 -timeout="$unit_seconds" -malloc_limit_mb="$malloc_limit" -rss_limit_mb="$rss_limit"
  -report_slow_units=1)

if ((merge)); then
  for name in "${targets[@]}"; do
    work="$build/fuzz/corpus/$name"
    mkdir -p "fuzz/corpus/$name" "$work"
    before=$(find "fuzz/corpus/$name" -type f | wc -l)
    "$build/fuzz/fuzz_$name" -merge=1 "${limits[@]}" "fuzz/corpus/$name" "$work" >"$build/fuzz/$name.merge.log" 2>&1 || {
      echo "fuzz $name: merge FAILED, the log is in $build/fuzz/$name.merge.log"
      exit 1
    }
    after=$(find "fuzz/corpus/$name" -type f | wc -l)
    echo "fuzz $name: $((after - before)) inputs added to fuzz/corpus/$name ($after in all)"
  done
  exit 0
fi

failed=()
for name in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$name"
  work="$build/fuzz/corpus/$name"
  findings="$build/fuzz/findings/$name"
  log="$build/fuzz/$name.log"
  mkdir -p "$work" "$findings" "fuzz/corpus/$name"
  if "$bin" -max_total_time="$seconds" "${limits[@]}" \
      -artifact_prefix="$findings/" -print_final_stats=1 "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    slow=$(grep -c '^Slowest unit' "$log" || true)
    note=""
    ((slow > 0)) && note=" ($slow slow units, see $log)"
    echo "fuzz $name: ${runs:-?} inputs in ${seconds} s, nothing found$note"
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
