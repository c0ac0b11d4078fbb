#!/usr/bin/env bash
# Sets up and builds ferrox, then runs the whole test suite three times: in
# the normal build, in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and in a build with ThreadSanitizer.  Each run
# has a session bus of its own.  Last, each fuzz target runs for
# FUZZ_SECONDS (default 20).
#   JOBS   build and test jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs

scripts/setup.sh -DFERROX_TESTS=ON -DFERROX_BENCH=ON
dbus-run-session -- ctest --test-dir build --output-on-failure -j "$jobs"

BUILD_DIR=build-asan scripts/setup.sh -DFERROX_SANITIZE=ON -DFERROX_TESTS=ON -DFERROX_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
dbus-run-session -- ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The tests add the suppressions (tests/tsan_suppressions.txt).  Reports go
# to files, one per process, so that one in a program a test started (whose
# standard error the test keeps) fails the run too; they are printed here.
BUILD_DIR=build-tsan scripts/setup.sh -DFERROX_TSAN=ON -DFERROX_TESTS=ON -DFERROX_BENCH=OFF
tsan_reports="$PWD/build-tsan/tsan-reports"
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
status=0
TSAN_OPTIONS="log_path=$tsan_reports/report" \
  dbus-run-session -- ctest --test-dir build-tsan --output-on-failure -j "$jobs" || status=$?
if compgen -G "$tsan_reports/report.*" >/dev/null; then
  echo "test: ThreadSanitizer reported (build-tsan/tsan-reports/):"
  cat "$tsan_reports"/report.*
  status=1
fi
((status == 0)) || exit "$status"

scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
