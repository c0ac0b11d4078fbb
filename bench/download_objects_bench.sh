#!/usr/bin/env bash
# Downloads as bus objects under load, on a bus of its own:
#   1. 500 downloads added through Add at once (pivane download --detach,
#      50 at a time), 64 KiB each from nginx on loopback, while
#      command_latency_bench sends "airplayState" every 5 ms: the time until
#      all 500 are finished, and the round trips against an idle phase;
#   2. the host's resident memory with 10,000 finished downloads kept (their
#      records in the list, their objects back at start-up) against an empty
#      list: the memory per kept finished download.
#
#   bench/download_objects_bench.sh [BUILD_DIR] [COUNT] [KEPT]
#
# Only loopback is used.  Needs nginx, curl, dbus-run-session, python3.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${1:-$HERE/../build}"
BUILD="$(cd "$BUILD" && pwd)"
COUNT="${2:-500}"
KEPT="${3:-10000}"
HOST_BIN="${FERROX_BENCH_HOST:-$BUILD/bin/ferrox-host}"
PIVANE="$BUILD/bin/pivane"
PROBE="$BUILD/bench/command_latency_bench"
for tool in nginx curl dbus-run-session python3; do
  command -v "$tool" >/dev/null || { echo "download_objects_bench: $tool is needed" >&2; exit 1; }
done
[ -x "$HOST_BIN" ] && [ -x "$PIVANE" ] && [ -x "$PROBE" ] || { echo "download_objects_bench: build $BUILD first" >&2; exit 1; }

if [ -z "${FERROX_BENCH_INNER:-}" ]; then
  FERROX_BENCH_INNER=1 exec dbus-run-session -- "$0" "$BUILD" "$COUNT" "$KEPT"
fi

. "$HERE/bench_env.sh"
bench_workdir objects-bench

# ---- 1. COUNT downloads through Add, airplayState meanwhile ----------------
for i in $(seq 1 "$COUNT"); do head -c 65536 /dev/urandom >"$WWW/f$i.bin"; done
bench_start_nginx f1.bin
bench_start_host
"$PROBE" idle --seconds 3

"$PROBE" loaded --until-file "$WORK/done" --seconds 600 >"$WORK/loaded.txt" &
PROBE_PID=$!
began=$(now)
seq 1 "$COUNT" | xargs -P 50 -I{} "$PIVANE" --root "$ROOT" download --detach "$BASE/f{}.bin" >"$WORK/numbers.txt"
added=$(now)
finished=0
for _ in $(seq 1 1200); do
  finished=$("$PIVANE" --root "$ROOT" downloads --json | grep -c '"state": "finished"' || true)
  [ "$finished" -ge "$COUNT" ] && break
  sleep 0.1
done
ended=$(now)
touch "$WORK/done"
wait "$PROBE_PID"
cat "$WORK/loaded.txt"
whole=0
for i in $(seq 1 "$COUNT"); do cmp -s "$WWW/f$i.bin" "$DL/f$i.bin" && whole=$((whole + 1)); done
echo "added=$COUNT in $(echo "$added - $began" | bc) s; finished=$finished whole=$whole in $(echo "$ended - $began" | bc) s"
kill "$HOST"; wait "$HOST" 2>/dev/null || true

# ---- 2. Memory per kept finished download ----------------------------------
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
measure() {
  bench_start_host
  sleep 1
  local rss
  rss=$(rss_kib "$HOST")
  kill "$HOST"; wait "$HOST" 2>/dev/null || true
  echo "$rss"
}
LIST="$ROOT/var/mobile/Library/Application Support/vemi/Downloads.plist"
python3 - "$LIST" 0 <<'PY'
import sys
open(sys.argv[1], "w").write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<array>\n</array>\n</plist>\n')
PY
empty=$(measure)
python3 - "$LIST" "$KEPT" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<array>\n')
    for i in range(1, n + 1):
        f.write('\t<dict>\n'
                f'\t\t<key>title</key>\n\t\t<string>Song number {i}</string>\n'
                f'\t\t<key>url</key>\n\t\t<string>http://127.0.0.1:8080/music/Song%20number%20{i}.aac</string>\n'
                f'\t\t<key>outputFilename</key>\n\t\t<string>Song number {i}.m4a</string>\n'
                '\t\t<key>duration</key>\n\t\t<integer>215</integer>\n'
                '\t\t<key>inProgress</key>\n\t\t<false/>\n'
                f'\t\t<key>downloadNumber</key>\n\t\t<integer>{i}</integer>\n'
                '\t\t<key>state</key>\n\t\t<string>finished</string>\n'
                '\t</dict>\n')
    f.write('</array>\n</plist>\n')
PY
kept=$(measure)
bench_start_host
listed=$("$PIVANE" --root "$ROOT" downloads --json | grep -c '"state": "finished"' || true)
kill "$HOST"; wait "$HOST" 2>/dev/null || true
echo "rss empty=${empty} KiB kept=${kept} KiB with $listed of $KEPT finished downloads listed: $(( (kept - empty) * 1024 / KEPT )) bytes each"
