#!/bin/bash
# How long a command waits while the service is busy: the "airplayState"
# round trip while a 2 GiB import and fifty downloads run, against the idle
# round trip measured in the same run.
#
#   bench/command_latency_bench.sh [BUILD_DIR] [ROUNDS]
#
# Starts ferrox-host with a device root of its own on a bus of its own and
# nginx on loopback (a temporary configuration on a free port) serving
# fifty 20 MiB files.  build/bench/command_latency_bench sends
# "airplayState" every 5 ms and times each answer from when it was due:
#  1. idle, for 5 s;
#  2. while the service imports a 2 GiB file from the media downloads
#     directory (the "import" command: a fetch through the media web
#     server into the music library) and downloads the fifty files at once,
#     ROUNDS times one after another (default 10: one round lasts about
#     half a second, too few calls for a p99 of their own), until the
#     import's track is in the library and every round is done.
# Prints p50, p99 and the largest round trip of each phase and the loaded /
# idle ratios (target: p99 <= 2 x idle).  FERROX_BENCH_HOST=PATH runs
# another ferrox-host (an older build, say) against the same client;
# FERROX_BENCH_KEEP=1 keeps the work directory; FERROX_BENCH_NO_IMPORT=1
# leaves the import out (the fifty downloads alone); FERROX_BENCH_ONE_CLIENT=1
# sends the fifty from one connection (build/bench/download_batch_bench)
# instead of fifty `pivane send`; FERROX_BENCH_ALL_AT_ONCE=1 lets all fifty
# run at once (the host's default limits run 16 at once, 6 from one
# server).  Needs about 5 GB free in
# /tmp.  Only loopback is used.  Needs nginx, curl, dbus-run-session, python3.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${1:-$HERE/../build}"
ROUNDS="${2:-10}"
BUILD="$(cd "$BUILD" && pwd)"
HOST_BIN="${FERROX_BENCH_HOST:-$BUILD/bin/ferrox-host}"
PIVANE="$BUILD/bin/pivane"
PROBE="$BUILD/bench/command_latency_bench"
for tool in nginx curl dbus-run-session python3; do
  command -v "$tool" >/dev/null || { echo "command_latency_bench: $tool is needed" >&2; exit 1; }
done
[ -x "$HOST_BIN" ] && [ -x "$PIVANE" ] && [ -x "$PROBE" ] || { echo "command_latency_bench: build $BUILD first" >&2; exit 1; }

if [ -z "${FERROX_BENCH_INNER:-}" ]; then
  FERROX_BENCH_INNER=1 exec dbus-run-session -- "$0" "$BUILD" "$ROUNDS"
fi

. "$HERE/bench_env.sh"
bench_workdir latency-bench
MEDIA="$ROOT/var/mobile/Media/Downloads"
mkdir -p "$MEDIA"

# ---- Files and nginx ----------------------------------------------------
[ -n "${FERROX_BENCH_NO_IMPORT:-}" ] || head -c $((2 * 1024 * 1024 * 1024)) /dev/urandom >"$MEDIA/big.m4a"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$WWW/part.bin"
for i in $(seq 1 50); do ln "$WWW/part.bin" "$WWW/part$i.mp4"; done
bench_start_nginx part1.mp4

# ---- The service ----------------------------------------------------------
if [ -n "${FERROX_BENCH_ALL_AT_ONCE:-}" ]; then bench_start_host --max-transfers 50 --max-per-server 50; else bench_start_host; fi

tracks() {
  python3 - "$ROOT/var/mobile/Media/iTunes_Control/iTunes/MediaLibrary.sqlitedb" <<'EOF'
import sqlite3, sys, os
if not os.path.exists(sys.argv[1]):
    print(0)
else:
    # The file can be there before its tables are (the library is being
    # created): no tracks yet.
    try:
        print(sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True).execute("select count(*) from tracks").fetchone()[0])
    except sqlite3.Error:
        print(0)
EOF
}
completed() { grep -c '^download completed!$' "$WORK/host.log" || true; }

# ---- 1. Idle ----------------------------------------------------------------
IDLE="$("$PROBE" idle --seconds 5)"

# ---- 2. Loaded --------------------------------------------------------------
rm -f "$WORK/stop"
"$PROBE" loaded --until-file "$WORK/stop" >"$WORK/loaded.txt" &
PROBE_PID=$!
sleep 0.1
t0="$(date +%s.%N)"
# In the background: a client of a service that holds its loop for the copy
# would wait here for the whole of it.
[ -n "${FERROX_BENCH_NO_IMPORT:-}" ] ||
  "$PIVANE" --root "$ROOT" send import --filePath /var/mobile/Media/Downloads/big.m4a --duration 1000 >/dev/null &
LIST="$ROOT/var/mobile/Library/Application Support/vemi/Downloads.plist"
DL="$ROOT/var/mobile/Library/Application Support/vemi/Downloads"
deadline=$(( $(date +%s) + 300 ))
WANT_TRACKS=1
[ -z "${FERROX_BENCH_NO_IMPORT:-}" ] || WANT_TRACKS=0
# The fifty downloads, ROUNDS times one after another (each from an empty
# download directory and list), so that the loaded phase has about as many
# calls as the idle one: one round of fifty takes half a second here, and
# the p99 of fifty calls is their largest but one.
for round in $(seq 1 "$ROUNDS"); do
  if [ "$round" -gt 1 ]; then rm -f "$DL"/*.mp4 "$LIST"; fi
  before="$(completed)"
  if [ -n "${FERROX_BENCH_ONE_CLIENT:-}" ]; then
    # One connection sends all fifty (no fifty clients connecting at once).
    for i in $(seq 1 50); do printf 'part %s %s\t%s\tpart%s.mp4\n' "$round" "$i" "$BASE/part$i.mp4" "$i"; done >"$WORK/batch.txt"
    "$BUILD/bench/download_batch_bench" "$WORK/batch.txt" >/dev/null &
  else
    for i in $(seq 1 50); do
      "$PIVANE" --root "$ROOT" send addDownload --title "part $round $i" --url "$BASE/part$i.mp4" \
        --outputFilename "part$i.mp4" --duration 1 >/dev/null &
    done
  fi
  while [ "$(completed)" -lt $((before + 50)) ]; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "command_latency_bench: timed out (tracks $(tracks), downloads $(completed))" >&2; exit 1; }
    sleep 0.05
  done
done
while [ "$(tracks)" -lt "$WANT_TRACKS" ]; do
  [ "$(date +%s)" -lt "$deadline" ] || { echo "command_latency_bench: timed out (tracks $(tracks), downloads $(completed))" >&2; exit 1; }
  sleep 0.05
done
t1="$(date +%s.%N)"
touch "$WORK/stop"
wait "$PROBE_PID" || true
LOADED="$(cat "$WORK/loaded.txt")"

PHASE="${ROUNDS} x 50 downloads"
[ -n "${FERROX_BENCH_NO_IMPORT:-}" ] || PHASE="2 GiB import + $PHASE"
field() { sed -E "s/.* $1=([^ ]+).*/\\1/" <<<"$2"; }
echo "airplayState round trip, one call due every 5 ms, timed from when it was due (host: $HOST_BIN):"
printf '  idle                          p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms   (%s calls)\n' \
  "$(field p50_ms "$IDLE")" "$(field p99_ms "$IDLE")" "$(field max_ms "$IDLE")" "$(field calls "$IDLE")"
printf '  %-29s p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms   (%s calls, %s failed, %.1f s)\n' \
  "$PHASE" "$(field p50_ms "$LOADED")" "$(field p99_ms "$LOADED")" "$(field max_ms "$LOADED")" "$(field calls "$LOADED")" \
  "$(field failed "$LOADED")" "$(echo "$t1 - $t0" | bc)"
printf '  ratio loaded/idle             p50 %8.2f      p99 %8.2f         (target: p99 <= 2)\n' \
  "$(echo "$(field p50_ms "$LOADED") / $(field p50_ms "$IDLE")" | bc -l)" \
  "$(echo "$(field p99_ms "$LOADED") / $(field p99_ms "$IDLE")" | bc -l)"
