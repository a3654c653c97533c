#!/usr/bin/env bash
# Tolvane against its peers, all on loopback, all serving the same folder:
# the native bench host (the engine without a window), nginx-light with one
# worker, lighttpd, busybox httpd and python3's http.server; then the Windows
# bench host under Wine.
#   (a) 1 KiB file, Connection: close, 64 concurrent clients, wrk, BENCH_SECONDS (10) s
#   (b) 1 GiB file, 4 concurrent downloads (curl), MB/s
#   (c) the same with ranges (client i asks for bytes=(i MiB + 1)- to the end)
#   each the best of BENCH_ROUNDS (3) rounds in which the servers take turns
#   RSS growth of the bench host while it serves (b) and (c)
# Goals: (a) at least nginx's requests/s; (b) at least 90% of nginx's MB/s;
# RSS growth under 1 MiB. Everything runs from a temporary folder with its own
# config files and is stopped at the end. Needs scripts/setup.sh to have run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
SECONDS_A=${BENCH_SECONDS:-10}
WINE=/usr/lib/wine/wine64

for tool in wrk curl nginx lighttpd busybox python3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

# ---- build the bench hosts ----------------------------------------------------------
build_host() {  # DIR CMAKE-ARGS...
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; return 1; }
  fi
  cmake --build "$dir" --target tolvane_bench_host -- -j2 >"$dir.bench-build.log" 2>&1 || { tail -n 30 "$dir.bench-build.log" >&2; return 1; }
}
echo "bench: building the native bench host (Release, $BUILD/native)"
build_host "$BUILD/native" -DCMAKE_BUILD_TYPE=Release
HOST=$BUILD/native/tolvane_bench_host
[ -x "$HOST" ] || HOST=$(find "$BUILD/native" -name tolvane_bench_host -type f | head -n1)
WINHOST=
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ -x "$WINE" ]; then
  echo "bench: building the Windows bench host ($BUILD/windows)"
  if build_host "$BUILD/windows" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
       -DCMAKE_BUILD_TYPE=Release -DCODEC_PREFIX="$BUILD/codecs"; then
    WINHOST=$(find "$BUILD/windows" -name tolvane_bench_host.exe -type f | head -n1)
  fi
fi

# ---- the folder and the peers ---------------------------------------------------------
T=$(mktemp -d /tmp/tolvane-bench.XXXXXX)
chmod 755 "$T"  # nginx's worker runs as nobody
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${WINEPREFIX:-}" ] && type wine_env_down >/dev/null 2>&1 && wine_env_down
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/www"
head -c 1024 /dev/urandom >"$T/www/1k.bin"
echo "bench: writing a 1 GiB file"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$T/www/big.bin"
cat "$T/www/big.bin" >/dev/null  # in the page cache for everyone
chmod -R a+rX "$T/www"
BIG=$((1024 * 1024 * 1024))

free_ports() {  # N: N free loopback ports
  python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}
read -r P_TOLVANE P_NGINX P_LIGHTTPD P_BUSYBOX P_PYTHON P_WINE <<<"$(free_ports 6)"

cat >"$T/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $T/nginx.pid;
error_log $T/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $T/nginx-body;
  proxy_temp_path $T/nginx-proxy;
  fastcgi_temp_path $T/nginx-fastcgi;
  uwsgi_temp_path $T/nginx-uwsgi;
  scgi_temp_path $T/nginx-scgi;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:$P_NGINX; root $T/www; }
}
EOF
cat >"$T/lighttpd.conf" <<EOF
server.document-root = "$T/www"
server.bind = "127.0.0.1"
server.port = $P_LIGHTTPD
server.errorlog = "$T/lighttpd-error.log"
server.pid-file = "$T/lighttpd.pid"
mimetype.assign = (".bin" => "application/octet-stream")
EOF

start() {  # NAME CMD...: starts a server in the background
  local name=$1; shift
  "$@" >"$T/$name.out" 2>&1 &
  PIDS+=($!)
  eval "PID_$name=$!"
}
start tolvane "$HOST" "$P_TOLVANE" "$T/www" 900
start nginx nginx -c "$T/nginx.conf" -p "$T" -e "$T/nginx-error.log"
start lighttpd lighttpd -D -f "$T/lighttpd.conf"
start busybox busybox httpd -f -p "127.0.0.1:$P_BUSYBOX" -h "$T/www"
start python python3 -m http.server "$P_PYTHON" --bind 127.0.0.1 --directory "$T/www"

NAMES=(tolvane nginx lighttpd busybox python)
port_of() { eval "echo \$P_${1^^}"; }
for n in "${NAMES[@]}"; do
  p=$(port_of "$n")
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$p/1k.bin" && break
    sleep 0.1
  done
  got=$(curl -sf "http://127.0.0.1:$p/1k.bin" | cmp - "$T/www/1k.bin" >/dev/null 2>&1 && echo ok || echo FAIL)
  [ "$got" = ok ] || { echo "bench: $n does not serve on port $p:" >&2; cat "$T/$n.out" >&2; exit 1; }
done
echo "bench: all five servers answer (ports: tolvane $P_TOLVANE, nginx $P_NGINX, lighttpd $P_LIGHTTPD," \
     "busybox $P_BUSYBOX, python $P_PYTHON)"

# ---- measurements ----------------------------------------------------------------------
wrk_run() {  # PORT: "requests/s errors"
  local out
  out=$(wrk -t2 -c64 -d"${SECONDS_A}s" -H 'Connection: close' "http://127.0.0.1:$1/1k.bin" 2>&1)
  local rps errs non2xx
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  errs=$(awk -F'[ ,]+' '/Socket errors:/ {print $5+$7+$9+$11}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "${rps:-0} $(( ${errs:-0} + ${non2xx:-0} ))"
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
RSS_MAX=0
mkfifo "$T/tick"
rss_watch() {  # PID OUTFILE: samples RSS every 20 ms until killed, with shell builtins
  # only: a process started per sample would take CPU from the server it watches.
  local k v rest
  exec 9<>"$T/tick"
  while [ -r "/proc/$1/status" ]; do
    while read -r k v rest; do
      if [ "$k" = VmRSS: ]; then echo "$v" >>"$2"; break; fi
    done <"/proc/$1/status"
    read -r -t 0.02 -u 9 rest || true
  done
}

download() {  # PORT MODE(whole|range): "MB/s status"
  local port=$1 mode=$2 i start end bytes=0 codes=""
  start=$(date +%s.%N)
  for i in 0 1 2 3; do
    if [ "$mode" = range ]; then
      curl -s -o /dev/null -r "$((i * 1048576 + 1))-" -w '%{size_download} %{http_code}\n' \
        "http://127.0.0.1:$port/big.bin" >"$T/dl.$i" &
    else
      curl -s -o /dev/null -w '%{size_download} %{http_code}\n' "http://127.0.0.1:$port/big.bin" >"$T/dl.$i" &
    fi
  done
  wait
  end=$(date +%s.%N)
  for i in 0 1 2 3; do
    read -r b c <"$T/dl.$i"
    bytes=$((bytes + b)); codes="$codes $c"
  done
  local want=$([ "$mode" = range ] && echo 206 || echo 200)
  local status=ok
  for c in $codes; do [ "$c" = "$want" ] || status="answered$codes"; done
  awk -v b="$bytes" -v s="$start" -v e="$end" -v st="$status" 'BEGIN { printf "%.0f %s\n", b / (e - s) / 1e6, st }'
}

# The machine may be shared: every figure is the best of ROUNDS runs, and the
# servers take turns within each round so that a busy moment hits them alike.
ROUNDS=${BENCH_ROUNDS:-3}
declare -A RPS ERR MBS MBR STB STR
for n in "${NAMES[@]}"; do RPS[$n]=0; ERR[$n]=0; MBS[$n]=0; MBR[$n]=0; done
better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

echo
echo "bench: (a) 1 KiB, Connection: close, 64 clients, ${SECONDS_A} s a run, best of $ROUNDS"
for r in $(seq "$ROUNDS"); do
  for n in "${NAMES[@]}"; do
    read -r v e <<<"$(wrk_run "$(port_of "$n")")"
    printf '  round %s %-9s %10s req/s  (%s errors)\n' "$r" "$n" "$v" "$e"
    if better "$v" "${RPS[$n]}"; then RPS[$n]=$v; ERR[$n]=$e; fi
  done
done

echo "bench: (b) 1 GiB, 4 concurrent downloads; (c) the same with ranges; best of $ROUNDS"
rm -f "$T/rss"
RSS_BEFORE=$(rss_kb "$PID_tolvane")
for r in $(seq "$ROUNDS"); do
  for n in "${NAMES[@]}"; do
    p=$(port_of "$n")
    [ "$n" = tolvane ] && { rss_watch "$PID_tolvane" "$T/rss" & WATCH=$!; }
    read -r vb sb <<<"$(download "$p" whole)"
    read -r vr sr <<<"$(download "$p" range)"
    [ "$n" = tolvane ] && { kill "$WATCH" 2>/dev/null; wait "$WATCH" 2>/dev/null || true; }
    printf '  round %s %-9s whole %6s MB/s (%s)   ranges %6s MB/s (%s)\n' "$r" "$n" "$vb" "$sb" "$vr" "$sr"
    better "$vb" "${MBS[$n]}" && { MBS[$n]=$vb; STB[$n]=$sb; }
    better "$vr" "${MBR[$n]}" && { MBR[$n]=$vr; STR[$n]=$sr; }
  done
done
RSS_MAX=$(sort -n "$T/rss" | tail -n1)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
echo "==================== Tolvane bench (native, $(nproc) cores)"
printf '%-10s %12s %14s %14s\n' server "(a) req/s" "(b) MB/s" "(c) MB/s"
for n in "${NAMES[@]}"; do
  printf '%-10s %12s %14s %14s\n' "$n" "${RPS[$n]}" "${MBS[$n]}" "${MBR[$n]}"
done
echo "tolvane / nginx:  (a) $(ratio "${RPS[tolvane]}" "${RPS[nginx]}")  (goal >= 1.00)" \
     "  (b) $(ratio "${MBS[tolvane]}" "${MBS[nginx]}")  (goal >= 0.90)" \
     "  (c) $(ratio "${MBR[tolvane]}" "${MBR[nginx]}")"
echo "tolvane RSS while serving (b)/(c): before ${RSS_BEFORE} KiB, peak ${RSS_MAX} KiB," \
     "growth $((RSS_MAX - RSS_BEFORE)) KiB (goal < 1024 KiB)"

# ---- (a) under Wine ------------------------------------------------------------------------
if [ -n "$WINHOST" ]; then
  echo
  echo "bench: (a) against the Windows bench host under Wine"
  set +e  # the Wine helpers are not written for errexit
  . "$ROOT/scripts/wine-env.sh"
  wine_env_up bench >/dev/null 2>&1
  winroot="Z:$(sed 's|/|\\|g' <<<"$T/www")"
  "$WINE" "$WINHOST" "$P_WINE" "$winroot" 120 >"$T/wine-host.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do curl -sf -o /dev/null "http://127.0.0.1:$P_WINE/1k.bin" && break; sleep 0.1; done
  if curl -sf -o /dev/null "http://127.0.0.1:$P_WINE/1k.bin"; then
    read -r wrps werr <<<"$(wrk_run "$P_WINE")"
    echo "  tolvane under Wine: $wrps req/s ($werr errors); native: ${RPS[tolvane]} req/s"
  else
    echo "  the Windows bench host did not answer:"; cat "$T/wine-host.out"
  fi
fi
