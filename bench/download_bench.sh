#!/bin/bash
# Download throughput and memory of the service, against curl in the same run.
#
#   bench/download_bench.sh [BUILD_DIR] [RUNS]
#
# Serves a 1 GiB file and fifty 20 MiB files with nginx on loopback (a
# temporary configuration on a free port), starts ferrox-host with a device
# root of its own on a bus of its own, and runs `pivane listen` to receive
# every progress message.  Then:
#  1. the 1 GiB file, RUNS times (default 3) each, alternating: `curl -o`
#     and a download by command through the service, timed from the command
#     to "download completed!" in the host's log; prints the median times,
#     their ratio (target: ferrox <= 1.1 x curl, the transfer engine's goal
#     <= 0.8), the progress messages
#     received, and the host's peak resident memory (VmHWM; target < 64 MiB);
#  2. fifty 20 MiB downloads sent at once: all complete, every file whole,
#     every file's progress ends at 1, and every record of the download list
#     is finished in its place.
# FERROX_BENCH_HOST=PATH runs another ferrox-host (an older build, say)
# against the same pivane.  Only loopback is used.  Needs nginx, curl,
# dbus-run-session, python3.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${1:-$HERE/../build}"
RUNS="${2:-3}"
BUILD="$(cd "$BUILD" && pwd)"
HOST_BIN="${FERROX_BENCH_HOST:-$BUILD/bin/ferrox-host}"
PIVANE="$BUILD/bin/pivane"
for tool in nginx curl dbus-run-session python3; do
  command -v "$tool" >/dev/null || { echo "download_bench: $tool is needed" >&2; exit 1; }
done
[ -x "$HOST_BIN" ] && [ -x "$PIVANE" ] || { echo "download_bench: build $BUILD first" >&2; exit 1; }

if [ -z "${FERROX_BENCH_INNER:-}" ]; then
  # Everything below runs on a session bus of its own.
  FERROX_BENCH_INNER=1 exec dbus-run-session -- "$0" "$BUILD" "$RUNS"
fi

. "$HERE/bench_env.sh"
bench_workdir download-bench
LIST="$ROOT/var/mobile/Library/Application Support/vemi/Downloads.plist"

# ---- Files and nginx ----------------------------------------------------
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$WWW/big.mp4"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$WWW/part.bin"
for i in $(seq 1 50); do ln "$WWW/part.bin" "$WWW/part$i.mp4"; done

bench_start_nginx part1.mp4

# ---- The service and the listener ---------------------------------------
"$HOST_BIN" --root "$ROOT" --log-stderr 2>"$WORK/host.log" &
HOST=$!
PIDS+=($HOST)
"$PIVANE" --root "$ROOT" listen >"$WORK/listen.txt" 2>"$WORK/listen.err" &
LISTENER=$!
PIDS+=($LISTENER)
for _ in $(seq 1 200); do
  grep -q "listening" "$WORK/listen.err" "$WORK/listen.txt" 2>/dev/null && \
    "$PIVANE" --root "$ROOT" send airplayState >/dev/null 2>&1 && break
  sleep 0.05
done
hwm() { awk '/VmHWM/ {print $2}' "/proc/$HOST/status"; }
IDLE_HWM="$(hwm)"

completed() { grep -c '^download completed!$' "$WORK/host.log" || true; }
failed() { grep -c '^Download state: 0$' "$WORK/host.log" || true; }
wait_completed() {  # COUNT TIMEOUT_S
  local deadline=$(( $(date +%s) + $2 ))
  while [ "$(completed)" -lt "$1" ]; do
    [ "$(failed)" = 0 ] || { echo "download_bench: a download failed" >&2; tail -5 "$WORK/host.log" >&2; exit 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { echo "download_bench: timed out waiting for $1 completions" >&2; tail -5 "$WORK/host.log" >&2; exit 1; }
    sleep 0.005
  done
}

# ---- 1. One 1 GiB file --------------------------------------------------
CURL_TIMES=()
FERROX_TIMES=()
for run in $(seq 1 "$RUNS"); do
  rm -f "$WORK/curl.out"
  t0="$(now)"
  curl -sf -o "$WORK/curl.out" "$BASE/big.mp4"
  t1="$(now)"
  CURL_TIMES+=("$(echo "$t1 - $t0" | bc)")
  rm -f "$WORK/curl.out"

  before="$(completed)"
  t0="$(now)"
  "$PIVANE" --root "$ROOT" send addDownload --title "big $run" --url "$BASE/big.mp4" \
    --outputFilename "big$run.mp4" --duration 1 >/dev/null
  wait_completed $((before + 1)) 300
  t1="$(now)"
  FERROX_TIMES+=("$(echo "$t1 - $t0" | bc)")
  cmp -s "$DL/big$run.mp4" "$WWW/big.mp4" || { echo "download_bench: big$run.mp4 differs from the served file" >&2; exit 1; }
  rm -f "$DL/big$run.mp4"
done
PEAK_HWM="$(hwm)"

# Every message sent has arrived once the count stops moving.
settle() {
  local last=-1 n
  while true; do
    n="$(wc -l <"$WORK/listen.txt")"
    [ "$n" = "$last" ] && break
    last="$n"
    sleep 0.5
  done
}
settle
BIG_MESSAGES="$(grep -c '^big[0-9]*\.mp4 ' "$WORK/listen.txt" || true)"
BIG_ENDS=0
for run in $(seq 1 "$RUNS"); do
  grep "^big$run\.mp4 " "$WORK/listen.txt" | tail -1 | grep -Eq ' 1$' && BIG_ENDS=$((BIG_ENDS + 1))
done

CURL_MED="$(printf '%s\n' "${CURL_TIMES[@]}" | median)"
FERROX_MED="$(printf '%s\n' "${FERROX_TIMES[@]}" | median)"
echo "1 GiB from nginx on loopback, $RUNS runs each (median):"
printf '  curl -o          %8.3f s   (runs: %s)\n' "$CURL_MED" "${CURL_TIMES[*]}"
printf '  ferrox by command %7.3f s   (runs: %s)\n' "$FERROX_MED" "${FERROX_TIMES[*]}"
printf '  ratio ferrox/curl %7.3f     (target <= 1.1; goal <= 0.8)\n' "$(echo "$FERROX_MED / $CURL_MED" | bc -l)"
printf '  progress messages %7d     (%d per download; %d of %d ended at 1)\n' \
  "$BIG_MESSAGES" "$((BIG_MESSAGES / RUNS))" "$BIG_ENDS" "$RUNS"
printf '  host peak RSS     %7.1f MiB (idle before: %.1f MiB; target < 64)\n' \
  "$(echo "$PEAK_HWM / 1024" | bc -l)" "$(echo "$IDLE_HWM / 1024" | bc -l)"

# ---- 2. Fifty 20 MiB files at once --------------------------------------
python3 - "$LIST" "$BASE" <<'EOF'
import plistlib, sys
path, base = sys.argv[1], sys.argv[2]
records = [{"title": f"part {i}", "url": f"{base}/part{i}.mp4", "outputFilename": f"part{i}.mp4",
            "duration": 1, "inProgress": True, "appKey": i} for i in range(1, 51)]
with open(path, "wb") as f:
    plistlib.dump(records, f)
EOF
before="$(completed)"
t0="$(now)"
for i in $(seq 1 50); do
  "$PIVANE" --root "$ROOT" send addDownload --title "part $i" --url "$BASE/part$i.mp4" \
    --outputFilename "part$i.mp4" --duration 1 >/dev/null &
done
wait_completed $((before + 50)) 300
t1="$(now)"
settle
WHOLE=0
for i in $(seq 1 50); do cmp -s "$DL/part$i.mp4" "$WWW/part.bin" && WHOLE=$((WHOLE + 1)); done
ENDED=0
for i in $(seq 1 50); do
  grep "^part$i\.mp4 " "$WORK/listen.txt" | tail -1 | grep -Eq ' 1$' && ENDED=$((ENDED + 1))
done
PART_MESSAGES="$(grep -c '^part[0-9]*\.mp4 ' "$WORK/listen.txt" || true)"
LIST_OK="$(python3 - "$LIST" <<'EOF'
import plistlib, sys
records = plistlib.load(open(sys.argv[1], "rb"))
ok = len(records) == 50 and all(r.get("title") == f"part {i}" and r.get("inProgress") is False and r.get("appKey") == i
                                for i, r in zip(range(1, 51), records))
print("yes" if ok else "no")
EOF
)"
echo "50 x 20 MiB at once:"
printf '  all done in       %7.3f s   (%d completions)\n' "$(echo "$t1 - $t0" | bc)" "$(( $(completed) - before ))"
printf '  files whole       %7d of 50\n' "$WHOLE"
printf '  progress ended at 1 for %d of 50 (%d messages)\n' "$ENDED" "$PART_MESSAGES"
printf '  list consistent   %7s     (50 records in order, all finished, app keys kept)\n' "$LIST_OK"
printf '  host peak RSS     %7.1f MiB\n' "$(echo "$(hwm) / 1024" | bc -l)"
