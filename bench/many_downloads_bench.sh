#!/bin/bash
# Many downloads at once from one client, against curl in the same run.
#
#   bench/many_downloads_bench.sh [BUILD_DIR] [RUNS] [COUNTS]
#
# Serves one 20 MiB file under 500 names with nginx on loopback (a
# temporary configuration on a free port) and starts ferrox-host with a
# device root of its own on a bus of its own, allowed as many transfers at
# once as the largest count, all from the one server (--max-transfers,
# --max-per-server).  Then, for each count N of
# COUNTS (default "20 100 500"), RUNS times (default 3), in turn:
#  1. N `curl -o` processes at once; then the same, each process syncing
#     its file once it is whole (`sync FILE`), as the service makes every
#     file durable before it reports it finished;
#  2. one `curl --parallel --parallel-max N` of the N files;
#  3. one client (build/bench/download_batch_bench) sending the N
#     "addDownload" commands at once and waiting for their Finished signals.
# Prints the medians (with every run), the ratios ferrox/curl and
# ferrox/curl --parallel, whether every file landed whole, and the host's
# resident memory: idle, at its peak while N downloads ran, and the
# difference per running download.  Then 5,000 downloads of a 64 KiB file,
# 500 at a time, with the host's resident memory after each 1,000 (it keeps
# every finished download's object until it is removed), and 5,000 more
# cleared after each 1,000 (flat is the goal).  Needs about 21 GB free in /tmp at 500 (the files of one batch
# are removed before the next).  Only loopback is used.  Needs nginx, curl,
# dbus-run-session, python3, bc.  FERROX_BENCH_KEEP=1 keeps the work
# directory; FERROX_BENCH_HOST=PATH runs another ferrox-host (an older
# build, say) against the same client.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${1:-$HERE/../build}"
RUNS="${2:-3}"
COUNTS="${3:-20 100 500}"
BUILD="$(cd "$BUILD" && pwd)"
HOST_BIN="${FERROX_BENCH_HOST:-$BUILD/bin/ferrox-host}"
PIVANE="$BUILD/bin/pivane"
CLIENT="$BUILD/bench/download_batch_bench"
for tool in nginx curl dbus-run-session python3 bc; do
  command -v "$tool" >/dev/null || { echo "many_downloads_bench: $tool is needed" >&2; exit 1; }
done
[ -x "$HOST_BIN" ] && [ -x "$PIVANE" ] && [ -x "$CLIENT" ] || { echo "many_downloads_bench: build $BUILD first" >&2; exit 1; }

if [ -z "${FERROX_BENCH_INNER:-}" ]; then
  FERROX_BENCH_INNER=1 exec dbus-run-session -- "$0" "$BUILD" "$RUNS" "$COUNTS"
fi

. "$HERE/bench_env.sh"
bench_workdir many-bench
mkdir -p "$WORK/curl"
MAX=0
for n in $COUNTS; do [ "$n" -gt "$MAX" ] && MAX=$n; done
[ "$MAX" -ge 500 ] || MAX=500  # the 5,000 run goes 500 at a time

head -c $((20 * 1024 * 1024)) /dev/urandom >"$WWW/part.bin"
head -c $((64 * 1024)) /dev/urandom >"$WWW/small.bin"
for i in $(seq 1 "$MAX"); do
  ln "$WWW/part.bin" "$WWW/part$i.mp4"
  ln "$WWW/small.bin" "$WWW/small$i.mp4"
done
bench_start_nginx part1.mp4
# As many at once as the count, from the one server too (its default is
# 6 from one server: the batch would run 6 at a time against N curls).
bench_start_host --max-transfers "$MAX" --max-per-server "$MAX"

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$HOST/status"; }
LIST="$ROOT/var/mobile/Library/Application Support/vemi/Downloads.plist"

# Each batch starts from an empty download directory and no list.
clear_downloads() { rm -f "$DL"/*.mp4 "$LIST"; }

whole_files() {  # DIR N NAME: how many of NAME1..N in DIR equal the served file
  local ok=0
  for i in $(seq 1 "$2"); do cmp -s "$1/$3$i.mp4" "$WWW/part.bin" && ok=$((ok + 1)); done
  echo "$ok"
}

echo "many_downloads_bench: $(nproc) cores, shared machine; $RUNS runs per count"
for n in $COUNTS; do
  CURL_T=() SYNCED_T=() PAR_T=() FERROX_T=() PEAKS=()
  BAD=0
  for run in $(seq 1 "$RUNS"); do
    # 1. N curl processes.
    rm -f "$WORK"/curl/*
    t0="$(now)"
    CLIENTS=()
    for i in $(seq 1 "$n"); do
      curl -sf -o "$WORK/curl/part$i.mp4" "$BASE/part$i.mp4" &
      CLIENTS+=($!)
    done
    for pid in "${CLIENTS[@]}"; do wait "$pid" || BAD=$((BAD + 1)); done
    t1="$(now)"
    CURL_T+=("$(echo "$t1 - $t0" | bc)")
    [ "$(whole_files "$WORK/curl" "$n" part)" = "$n" ] || { echo "  run $run: curl files not whole" >&2; BAD=$((BAD + 1)); }

    # 1b. N curl processes, each syncing its file once it is whole (as the
    # service does before a download is finished): the same bytes on disk.
    rm -f "$WORK"/curl/*
    t0="$(now)"
    CLIENTS=()
    for i in $(seq 1 "$n"); do
      (curl -sf -o "$WORK/curl/part$i.mp4" "$BASE/part$i.mp4" && sync "$WORK/curl/part$i.mp4") &
      CLIENTS+=($!)
    done
    for pid in "${CLIENTS[@]}"; do wait "$pid" || BAD=$((BAD + 1)); done
    t1="$(now)"
    SYNCED_T+=("$(echo "$t1 - $t0" | bc)")

    # 2. curl --parallel.
    rm -f "$WORK"/curl/*
    : >"$WORK/curl.cfg"
    for i in $(seq 1 "$n"); do printf 'url = "%s"\noutput = "%s"\n' "$BASE/part$i.mp4" "$WORK/curl/part$i.mp4" >>"$WORK/curl.cfg"; done
    t0="$(now)"
    curl -sf --parallel --parallel-max "$n" -K "$WORK/curl.cfg" 2>/dev/null || BAD=$((BAD + 1))
    t1="$(now)"
    PAR_T+=("$(echo "$t1 - $t0" | bc)")
    [ "$(whole_files "$WORK/curl" "$n" part)" = "$n" ] || { echo "  run $run: curl --parallel files not whole" >&2; BAD=$((BAD + 1)); }
    rm -f "$WORK"/curl/*

    # 3. ferrox, one client.
    clear_downloads
    : >"$WORK/batch.txt"
    for i in $(seq 1 "$n"); do printf 'n%s r%s part %s\t%s\tpart%s.mp4\n' "$n" "$run" "$i" "$BASE/part$i.mp4" "$i" >>"$WORK/batch.txt"; done
    IDLE_RSS="$(rss)"
    out="$("$CLIENT" "$WORK/batch.txt" --rss-pid "$HOST" --timeout 900)" || { echo "  run $run: $out" >&2; BAD=$((BAD + 1)); }
    FERROX_T+=("$(echo "$out" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')")
    PEAKS+=("$(( $(echo "$out" | sed -n 's/.*peak_rss_kib=\([0-9-]*\).*/\1/p') - IDLE_RSS ))")
    [ "$(whole_files "$DL" "$n" part)" = "$n" ] || { echo "  run $run: ferrox files not whole" >&2; BAD=$((BAD + 1)); }
    clear_downloads
  done
  C="$(printf '%s\n' "${CURL_T[@]}" | median)"
  S="$(printf '%s\n' "${SYNCED_T[@]}" | median)"
  P="$(printf '%s\n' "${PAR_T[@]}" | median)"
  F="$(printf '%s\n' "${FERROX_T[@]}" | median)"
  G="$(printf '%s\n' "${PEAKS[@]}" | median)"
  echo "$n x 20 MiB at once (median of $RUNS; every run in brackets):"
  printf '  curl processes     %8.3f s  [%s]\n' "$C" "${CURL_T[*]}"
  printf '  curl, files synced %8.3f s  [%s]\n' "$S" "${SYNCED_T[*]}"
  printf '  curl --parallel    %8.3f s  [%s]\n' "$P" "${PAR_T[*]}"
  printf '  ferrox, one client %8.3f s  [%s]\n' "$F" "${FERROX_T[*]}"
  printf '  ratio ferrox/curl processes %.3f, ferrox/synced curl processes %.3f, ferrox/curl --parallel %.3f\n' \
    "$(echo "$F / $C" | bc -l)" "$(echo "$F / $S" | bc -l)" "$(echo "$F / $P" | bc -l)"
  printf '  host RSS above idle at peak: %s KiB median [%s], %.0f KiB per running download\n' "$G" "${PEAKS[*]}" "$(echo "$G / $n" | bc -l)"
  printf '  runs with every file whole and no failure: %s\n' "$([ "$BAD" = 0 ] && echo "all" || echo "not all ($BAD problems)")"
done

# 5,000 completed downloads, 500 at a time: the host's memory after each 1,000.
fds() { ls "/proc/$HOST/fd" | wc -l; }
threads() { ls "/proc/$HOST/task" | wc -l; }
echo "5000 x 64 KiB, 500 at a time; host RSS in KiB (open descriptors, threads) at start and after each 1000:"
LINE="  start $(rss) ($(fds), $(threads))"
# One batch of 500 small downloads, numbered $1, all finished.
smallBatch() {
  : >"$WORK/batch.txt"
  for i in $(seq 1 500); do printf 'small b%s %s\t%s\tsmall%s.mp4\n' "$1" "$i" "$BASE/small$i.mp4" "$i" >>"$WORK/batch.txt"; done
  out="$("$CLIENT" "$WORK/batch.txt" --timeout 300)" || echo "  batch $1: $out" >&2
  rm -f "$DL"/*.mp4
}
for batch in $(seq 1 10); do
  smallBatch "$batch"
  [ $((batch % 2)) = 0 ] && LINE="$LINE, $((batch * 500)): $(rss) ($(fds), $(threads))"
done
echo "$LINE"
# A finished download keeps its object and item until it is removed (the
# user's list of what came), so the host grows by what it keeps.  Cleared
# after each 1,000, the memory freed is used again: the host stays flat.
"$PIVANE" downloads clear >/dev/null || echo "  pivane downloads clear failed" >&2
LINE="  5000 more, cleared after each 1000: start $(rss) ($(fds), $(threads))"
for batch in $(seq 11 20); do
  smallBatch "$batch"
  if [ $((batch % 2)) = 0 ]; then
    "$PIVANE" downloads clear >/dev/null || echo "  pivane downloads clear failed" >&2
    LINE="$LINE, $(((batch - 10) * 500)): $(rss) ($(fds), $(threads))"
  fi
done
echo "$LINE"
