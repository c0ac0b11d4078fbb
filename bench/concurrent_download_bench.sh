#!/bin/bash
# Downloads as users run them, against curl in the same run.
#
#   bench/concurrent_download_bench.sh [BUILD_DIR] [RUNS]
#
# Serves twenty 20 MiB files with nginx on loopback (a temporary
# configuration on a free port), starts ferrox-host with a device root of
# its own on a bus of its own, and then, RUNS times (default 3) each,
# alternating:
#  1. twenty `curl -o` at once against twenty `pivane download` at once of
#     the same files: the wall time of each batch, their ratio (medians),
#     and whether all twenty pivane exited 0 with whole files;
#  2. a URL that nginx answers with 404: the time from the command to its
#     exit for `curl -f` and for `pivane download` (which learns of the
#     failure from the service's Failed signal).
# Only loopback is used.  Needs nginx, curl, dbus-run-session, python3, bc.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${1:-$HERE/../build}"
RUNS="${2:-3}"
BUILD="$(cd "$BUILD" && pwd)"
HOST_BIN="$BUILD/bin/ferrox-host"
PIVANE="$BUILD/bin/pivane"
COUNT=20
for tool in nginx curl dbus-run-session python3 bc; do
  command -v "$tool" >/dev/null || { echo "concurrent_download_bench: $tool is needed" >&2; exit 1; }
done
[ -x "$HOST_BIN" ] && [ -x "$PIVANE" ] || { echo "concurrent_download_bench: build $BUILD first" >&2; exit 1; }

if [ -z "${FERROX_BENCH_INNER:-}" ]; then
  # Everything below runs on a session bus of its own.
  FERROX_BENCH_INNER=1 exec dbus-run-session -- "$0" "$BUILD" "$RUNS"
fi

. "$HERE/bench_env.sh"
bench_workdir concurrent-bench
mkdir -p "$WORK/curl"

for i in $(seq 1 $COUNT); do head -c $((20 * 1024 * 1024)) /dev/urandom >"$WWW/part$i.mp4"; done

bench_start_nginx part1.mp4

bench_start_host

CURL_TIMES=()
PIVANE_TIMES=()
WHOLE_RUNS=0
CURL_404=()
PIVANE_404=()
for run in $(seq 1 "$RUNS"); do
  rm -f "$WORK"/curl/*
  t0="$(now)"
  CLIENTS=()
  for i in $(seq 1 $COUNT); do
    curl -sf -o "$WORK/curl/part$i.mp4" "$BASE/part$i.mp4" &
    CLIENTS+=($!)
  done
  for pid in "${CLIENTS[@]}"; do wait "$pid" || echo "run $run: a curl failed" >&2; done
  t1="$(now)"
  CURL_TIMES+=("$(echo "$t1 - $t0" | bc)")

  rm -f "$DL"/*.mp4
  CLIENTS=()
  t0="$(now)"
  for i in $(seq 1 $COUNT); do
    "$PIVANE" --root "$ROOT" download "$BASE/part$i.mp4" --title "run $run part $i" >/dev/null 2>"$WORK/pivane$i.err" &
    CLIENTS+=($!)
  done
  FAILED=0
  for pid in "${CLIENTS[@]}"; do wait "$pid" || FAILED=$((FAILED + 1)); done
  t1="$(now)"
  PIVANE_TIMES+=("$(echo "$t1 - $t0" | bc)")
  WHOLE=0
  for i in $(seq 1 $COUNT); do cmp -s "$DL/part$i.mp4" "$WWW/part$i.mp4" && WHOLE=$((WHOLE + 1)); done
  if [ "$FAILED" = 0 ] && [ "$WHOLE" = "$COUNT" ]; then
    WHOLE_RUNS=$((WHOLE_RUNS + 1))
  else
    echo "run $run: $FAILED pivane failed, $WHOLE of $COUNT files whole" >&2
    cat "$WORK"/pivane*.err >&2
  fi

  t0="$(now)"
  curl -sf -o /dev/null "$BASE/missing$run.mp4" || true
  t1="$(now)"
  CURL_404+=("$(echo "($t1 - $t0) * 1000" | bc)")
  t0="$(now)"
  status=0
  "$PIVANE" --root "$ROOT" download "$BASE/missing$run.mp4" >/dev/null 2>"$WORK/missing.err" || status=$?
  t1="$(now)"
  PIVANE_404+=("$(echo "($t1 - $t0) * 1000" | bc)")
  [ "$status" = 1 ] && grep -q "download failed: HTTP 404 Not Found" "$WORK/missing.err" ||
    { echo "run $run: pivane did not fail with the 404 (status $status)" >&2; cat "$WORK/missing.err" >&2; }
done

CURL_MED="$(printf '%s\n' "${CURL_TIMES[@]}" | median)"
PIVANE_MED="$(printf '%s\n' "${PIVANE_TIMES[@]}" | median)"
echo "$COUNT x 20 MiB at once from nginx on loopback, $RUNS runs each (median):"
printf '  curl -o           %8.3f s   (runs: %s)\n' "$CURL_MED" "${CURL_TIMES[*]}"
printf '  pivane download   %8.3f s   (runs: %s)\n' "$PIVANE_MED" "${PIVANE_TIMES[*]}"
printf '  ratio pivane/curl %8.3f\n' "$(echo "$PIVANE_MED / $CURL_MED" | bc -l)"
printf '  runs with all %d exiting 0 and whole: %d of %d\n' "$COUNT" "$WHOLE_RUNS" "$RUNS"
echo "A 404, from the command to its exit (median):"
printf '  curl -f           %8.1f ms  (runs: %s)\n' "$(printf '%s\n' "${CURL_404[@]}" | median)" "${CURL_404[*]}"
printf '  pivane download   %8.1f ms  (runs: %s)\n' "$(printf '%s\n' "${PIVANE_404[@]}" | median)" "${PIVANE_404[*]}"
