#!/usr/bin/env bash
# Sets up and builds ferrox, then runs the whole test suite twice: in the
# normal build and in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer.  Each run has a session bus of its own.
# Last, each fuzz target runs for FUZZ_SECONDS (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh
dbus-run-session -- ctest --test-dir build --output-on-failure -j "$jobs"

BUILD_DIR=build-asan scripts/setup.sh -DFERROX_SANITIZE=ON -DFERROX_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
dbus-run-session -- ctest --test-dir build-asan --output-on-failure -j "$jobs"

scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
