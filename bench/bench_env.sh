# Shared by the benchmark scripts (sourced, not run): a work directory that
# is removed at exit with every process started in it, nginx on a free
# loopback port serving a directory, and ferrox-host on the current bus.
#
#   bench_workdir NAME        WORK, ROOT (the device root), WWW (served by
#                             nginx), DL (the service's download directory);
#                             FERROX_BENCH_KEEP=1 keeps WORK
#   bench_start_nginx PROBE   serves WWW; sets PORT and BASE; waits until
#                             BASE/PROBE answers, else exits 1
#   bench_start_host [ARG..]  ferrox-host (HOST_BIN) on ROOT, its log in
#                             WORK/host.log; sets HOST; waits until it answers
#   now, median               the time in seconds; the median of stdin's lines

bench_workdir() {
  WORK="$(mktemp -d "/tmp/ferrox-$1-XXXXXX")"
  ROOT="$WORK/root"
  WWW="$WORK/www"
  DL="$ROOT/var/mobile/Library/Application Support/vemi/Downloads"
  chmod 755 "$WORK"  # nginx's workers read the served files as another user
  mkdir -p "$ROOT" "$WWW" "$WORK/nginx-tmp"
  PIDS=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${FERROX_BENCH_KEEP:-}" ] || rm -rf "$WORK"
}

bench_start_nginx() {
  PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  cat >"$WORK/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/nginx-tmp;
  proxy_temp_path $WORK/nginx-tmp;
  fastcgi_temp_path $WORK/nginx-tmp;
  uwsgi_temp_path $WORK/nginx-tmp;
  scgi_temp_path $WORK/nginx-tmp;
  server { listen 127.0.0.1:$PORT; root $WWW; }
}
CONF
  nginx -p "$WORK" -c "$WORK/nginx.conf" &
  PIDS+=($!)
  BASE="http://127.0.0.1:$PORT"
  for _ in $(seq 1 100); do curl -sf -o /dev/null "$BASE/$1" && break; sleep 0.05; done
  curl -sf -o /dev/null "$BASE/$1" || { echo "$(basename "$0"): nginx does not serve $BASE" >&2; exit 1; }
}

bench_start_host() {
  "$HOST_BIN" --root "$ROOT" --log-stderr "$@" 2>"$WORK/host.log" &
  HOST=$!
  PIDS+=($HOST)
  for _ in $(seq 1 200); do "$PIVANE" --root "$ROOT" send airplayState >/dev/null 2>&1 && break; sleep 0.05; done
  "$PIVANE" --root "$ROOT" send airplayState >/dev/null 2>&1 || { echo "$(basename "$0"): ferrox-host does not answer" >&2; exit 1; }
}

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
