#!/usr/bin/env bash
# Tolvane against its peers, all on loopback, all serving the same folder:
# the native bench host (the engine without a window), nginx-light with one
# worker and with two, lighttpd, busybox httpd and python3's http.server; then
# the Windows bench host under Wine.
#   (a) 1 KiB file, Connection: close, wrk -t2 with 64 and with 256 clients,
#       BENCH_SECONDS (10) s a run: requests/s and socket errors; and at 64
#       clients the context switches of the server's processes per request
#       (all their threads; under Wine the program's process and its
#       wineserver), from /proc before and after the run
#   (b) 1 GiB file, 4 concurrent downloads (curl), MB/s
#   (c) the same with ranges (client i asks for bytes=(i MiB + 1)- to the end)
#   burst: 256 clients connect at the same moment, each asks for the 1 KiB
#       file; the time until the last answer has arrived, and the failures
#   each the best of BENCH_ROUNDS (3) rounds in which the servers take turns
#   (errors: the sum over all rounds; context switches: the median round)
#   (d) 10,000 requests for the 1 KiB file, each carrying a 64 KiB body the
#       server does not need (16 clients at a time): answers lost to a
#       reset; and, for Tolvane and nginx (one worker), the system calls of
#       the server's threads per request (strace -c) for 2000 such requests
#       against 2000 without a body, one at a time: what the lingering close
#       costs
#   RSS growth of the bench host while it serves (b) and (c); its RSS and
#   threads before and after a burst of 1000 connections, once its idle
#   handler threads have ended
# Goals: (a) at least nginx's requests/s with two workers at 64 and at 256
# clients, 0 socket errors; the burst of 256 no slower than nginx's; (b), (c)
# at least 90% of nginx's MB/s; (d) no answer lost to a reset; RSS growth
# under 1 MiB, and within 1 MiB of before after the 1000-connection burst;
# under Wine at least 2000 requests/s with 0 errors at 64 clients, and no
# reset in (d). Everything runs
# from a temporary folder with its own config files and is stopped at the
# end. Needs scripts/setup.sh to have run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
SECONDS_A=${BENCH_SECONDS:-10}
WINE=/usr/lib/wine/wine64

. "$ROOT/scripts/require.sh"
require wrk wrk curl curl nginx nginx-light lighttpd lighttpd busybox busybox python3 python3 strace strace \
        cmake cmake ninja ninja-build awk mawk free procps uptime procps pgrep procps nproc coreutils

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
read -r P_TOLVANE P_NGINX P_NGINX2 P_LIGHTTPD P_BUSYBOX P_PYTHON P_WINE <<<"$(free_ports 7)"

nginx_conf() {  # WORKERS PORT TAG: an nginx config with its own pid and temp folders
  cat <<EOF
worker_processes $1;
daemon off;
pid $T/nginx$3.pid;
error_log $T/nginx$3-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $T/nginx$3-body;
  proxy_temp_path $T/nginx$3-proxy;
  fastcgi_temp_path $T/nginx$3-fastcgi;
  uwsgi_temp_path $T/nginx$3-uwsgi;
  scgi_temp_path $T/nginx$3-scgi;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:$2; root $T/www; }
}
EOF
}
nginx_conf 1 "$P_NGINX" "" >"$T/nginx.conf"
nginx_conf 2 "$P_NGINX2" 2 >"$T/nginx2.conf"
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
start tolvane "$HOST" "$P_TOLVANE" "$T/www" 3600
start nginx nginx -c "$T/nginx.conf" -p "$T" -e "$T/nginx-error.log"
start nginx2 nginx -c "$T/nginx2.conf" -p "$T" -e "$T/nginx2-error.log"
start lighttpd lighttpd -D -f "$T/lighttpd.conf"
start busybox busybox httpd -f -p "127.0.0.1:$P_BUSYBOX" -h "$T/www"
start python python3 -m http.server "$P_PYTHON" --bind 127.0.0.1 --directory "$T/www"

NAMES=(tolvane nginx nginx2 lighttpd busybox python)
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
echo "bench: all six servers answer (ports: tolvane $P_TOLVANE, nginx $P_NGINX, nginx2 $P_NGINX2," \
     "lighttpd $P_LIGHTTPD, busybox $P_BUSYBOX, python $P_PYTHON)"

# ---- measurements ----------------------------------------------------------------------
# Context switches of a server's threads: voluntary and not, per thread
# (tid -> count) into the array named first. A run's count is what the
# threads alive at its end did since its start (a thread started during the
# run counts whole); threads that ended during the run are not counted (a
# server's idle handler threads live 5 s, longer than a gap between runs).
switches_of() {  # ARRAY PID...
  local -n into=$1
  shift
  into=()
  local p f k v t tid
  for p in "$@"; do
    for f in /proc/"$p"/task/*/status; do
      t=0 tid=${f%/status} tid=${tid##*/}
      while read -r k v; do
        case $k in voluntary_ctxt_switches: | nonvoluntary_ctxt_switches:) t=$((t + v)) ;; esac
      done 2>/dev/null <"$f" || continue
      into[$tid]=$t
    done
  done
}
switches_since() {  # BEFORE AFTER: the switches of AFTER's threads since BEFORE
  local -n before=$1 after=$2
  local tid d=0
  for tid in "${!after[@]}"; do d=$((d + after[$tid] - ${before[$tid]:-0})); done
  echo "$d"
}

wrk_run() {  # PORT CLIENTS [PID...]: "requests/s errors switches-per-request" (the switches of the PIDs)
  local port=$1 clients=$2 out; shift 2
  local -A s0 s1
  switches_of s0 "$@"
  out=$(wrk -t2 -c"$clients" -d"${SECONDS_A}s" -H 'Connection: close' "http://127.0.0.1:$port/1k.bin" 2>&1)
  switches_of s1 "$@"
  local rps errs non2xx requests
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  errs=$(awk -F'[ ,]+' '/Socket errors:/ {print $5+$7+$9+$11}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "${rps:-0} $(( ${errs:-0} + ${non2xx:-0} )) $(awk -v d="$(switches_since s0 s1)" -v r="${requests:-0}" \
    'BEGIN { if (r > 0) printf "%.2f", d / r; else print "-" }')"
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

# burst PORT N: N clients connect at once (non-blocking, one after another as
# fast as the client can), each sends its request as soon as it is connected
# and reads the answer to its end. Prints "ms ok failed": the time until the
# last answer was complete, the complete 200 answers with the whole 1 KiB,
# and the clients refused, reset, answered otherwise or still waiting after 30 s.
cat >"$T/burst.py" <<'EOF'
import errno, resource, selectors, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < n + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
req = b"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
sel = selectors.DefaultSelector()
ok = failed = 0
t0 = last = time.monotonic()
for _ in range(n):
    s = socket.socket()
    s.setblocking(False)
    if s.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
        failed += 1
        s.close()
        continue
    sel.register(s, selectors.EVENT_WRITE, [0, b""])
while sel.get_map() and time.monotonic() < t0 + 30:
    for key, _ in sel.select(1.0):
        s, st = key.fileobj, key.data
        done = False
        try:
            if st[0] == 0:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    failed += 1; done = True
                else:
                    s.send(req); st[0] = 1
                    sel.modify(s, selectors.EVENT_READ, st)
            else:
                data = s.recv(65536)
                if data:
                    st[1] += data
                else:
                    head, _, body = st[1].partition(b"\r\n\r\n")
                    good = head.startswith(b"HTTP/1.1 200") and len(body) == 1024
                    ok += good; failed += not good; done = True
                    last = time.monotonic()
        except OSError:
            failed += 1; done = True
        if done:
            sel.unregister(s); s.close()
failed += len(sel.get_map())
print("%.0f %d %d" % ((last - t0) * 1000, ok, failed))
EOF
burst() { python3 "$T/burst.py" "$1" "$2"; }

# bodies PORT N CLIENTS SIZE: N requests for the 1 KiB file, CLIENTS at a
# time, each with a body of SIZE bytes that the server does not need, sent
# whole before the answer is read (as many clients do). Prints "ok resets
# other": the whole 200 answers, the requests that met a reset (on sending
# or reading) and those answered otherwise (lighttpd refuses a GET with a
# body: 400).
cat >"$T/bodies.py" <<'EOF'
import socket, sys, threading
port, n, clients, size = (int(a) for a in sys.argv[1:5])
want = open(sys.argv[5], "rb").read()
head = b"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % size
req = head + b"b" * size
counts = {"ok": 0, "reset": 0, "other": 0}
lock = threading.Lock()
left = [n]
def take():
    with lock:
        if left[0] == 0:
            return False
        left[0] -= 1
        return True
def client():
    while take():
        s = socket.socket()
        s.settimeout(30)
        what = "other"
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(req)
            data = b""
            while True:
                got = s.recv(65536)
                if not got:
                    break
                data += got
            _, _, body = data.partition(b"\r\n\r\n")
            status = data.split(b" ", 2)[1] if data.startswith(b"HTTP/") else b""
            what = "ok" if status == b"200" and body == want else "other"
        except (ConnectionResetError, BrokenPipeError):
            what = "reset"
        except OSError:
            what = "other"
        finally:
            s.close()
        with lock:
            counts[what] += 1
threads = [threading.Thread(target=client) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print("%d %d %d" % (counts["ok"], counts["reset"], counts["other"]))
EOF
bodies() { python3 "$T/bodies.py" "$1" "$2" "$3" "$4" "$T/www/1k.bin"; }

# syscalls PID PORT SIZE N OUT: the system calls of process PID (all its
# threads) per request, over N requests one at a time with a body of SIZE
# bytes (0: none); strace's table in OUT.
syscalls() {
  local pid=$1 port=$2 size=$3 n=$4 out=$5 st
  strace -f -qq -c -o "$out" -p "$pid" &
  st=$!
  sleep 1  # attached to every thread
  bodies "$port" "$n" 1 "$size" >/dev/null
  kill -INT "$st"; wait "$st" 2>/dev/null || true
  awk -v n="$n" '$NF == "total" { printf "%.1f", $4 / n }' "$out"
}
# The calls of one kind per request in a strace table, "-" when none.
calls_of() { awk -v c="$2" -v n="$3" '$NF == c { printf "%.1f", $4 / n; found = 1 } END { if (!found) print "-" }' "$1"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
wait_threads() {  # PID MAX SECONDS: waits until the process has at most MAX threads; prints the count
  local i
  for i in $(seq $(($3 * 10))); do [ "$(threads_of "$1")" -le "$2" ] && break; sleep 0.1; done
  threads_of "$1"
}

# The machine may be shared: every figure is the best of ROUNDS runs, and the
# servers take turns within each round so that a busy moment hits them alike.
ROUNDS=${BENCH_ROUNDS:-3}
declare -A RPS ERR RPS256 ERR256 MBS MBR STB STR BURST BERR CSW SERVER_PIDS
for n in "${NAMES[@]}" wine; do
  RPS[$n]=0; ERR[$n]=0; RPS256[$n]=0; ERR256[$n]=0; MBS[$n]=0; MBR[$n]=0; BURST[$n]=; BERR[$n]=0; CSW[$n]=
done
# The processes whose context switches count for each server: nginx's
# workers with their master; busybox forks a process per connection, which
# ends with it and is not counted.
for n in "${NAMES[@]}"; do
  pid_var=PID_$n
  SERVER_PIDS[$n]="${!pid_var} $(pgrep -P "${!pid_var}" 2>/dev/null | tr '\n' ' ' || true)"
done
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
LOAD_START=$(uptime)

measure_a() {  # NAME PORT ROUND: (a) at 64 and 256 clients, and the burst
  local n=$1 p=$2 r=$3 v e cs v2 e2 cs2 ms ok bad
  # shellcheck disable=SC2086  # a list of pids
  read -r v e cs <<<"$(wrk_run "$p" 64 ${SERVER_PIDS[$n]})"
  read -r v2 e2 cs2 <<<"$(wrk_run "$p" 256)"
  read -r ms ok bad <<<"$(burst "$p" 256)"
  printf '  round %s %-9s c64 %10s req/s (%s errors, %s cs/req)  c256 %10s req/s (%s errors)  burst %6s ms (%s failed)\n' \
    "$r" "$n" "$v" "$e" "$cs" "$v2" "$e2" "$ms" "$bad"
  CSW[$n]="${CSW[$n]} $cs"
  better "$v" "${RPS[$n]}" && RPS[$n]=$v
  better "$v2" "${RPS256[$n]}" && RPS256[$n]=$v2
  { [ -z "${BURST[$n]}" ] || better "${BURST[$n]}" "$ms"; } && BURST[$n]=$ms
  ERR[$n]=$((ERR[$n] + ${e:-0})); ERR256[$n]=$((ERR256[$n] + ${e2:-0})); BERR[$n]=$((BERR[$n] + ${bad:-0}))
}

echo
echo "bench: (a) 1 KiB, Connection: close, 64 and 256 clients, ${SECONDS_A} s a run; burst of 256; best of $ROUNDS"
for r in $(seq "$ROUNDS"); do
  for n in "${NAMES[@]}"; do measure_a "$n" "$(port_of "$n")" "$r"; done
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

echo "bench: (d) 10,000 requests with a 64 KiB body each, 16 clients at a time: answers lost to a reset"
declare -A DOK DRESET DOTHER DCALLS
for n in "${NAMES[@]}"; do
  read -r DOK[$n] DRESET[$n] DOTHER[$n] <<<"$(bodies "$(port_of "$n")" 10000 16 65536)"
  printf '  %-9s %5s whole answers, %5s resets, %5s otherwise\n' "$n" "${DOK[$n]}" "${DRESET[$n]}" "${DOTHER[$n]}"
done
echo "bench: (d) system calls per request (strace -c, 2000 requests one at a time): without a body, with 64 KiB"
NGINX_WORKER=$(pgrep -P "$PID_nginx" | head -n1)
for n in tolvane nginx; do
  pid=$PID_tolvane; [ "$n" = nginx ] && pid=$NGINX_WORKER
  plain=$(syscalls "$pid" "$(port_of "$n")" 0 2000 "$T/strace-$n-plain")
  body=$(syscalls "$pid" "$(port_of "$n")" 65536 2000 "$T/strace-$n-body")
  DCALLS[$n]=$(awk -v a="$body" -v b="$plain" 'BEGIN { printf "%+.1f", a - b }')
  printf '  %-9s %5s calls without a body, %5s with one (%s); per request without/with:' "$n" "$plain" "$body" "${DCALLS[$n]}"
  for c in accept4 recvfrom read shutdown poll sendto sendfile close; do
    printf ' %s %s/%s' "$c" "$(calls_of "$T/strace-$n-plain" $c 2000)" "$(calls_of "$T/strace-$n-body" $c 2000)"
  done
  echo
done

# The bench host has its main thread, the listener and the handlers that
# came back to wait for the next connection (at least one, at most one per
# processor and two) once the others have waited out their idle time (5 s).
echo "bench: tolvane before and after a burst of 1000 connections"
LEADERS_MAX=$(( $(nproc) > 2 ? $(nproc) : 2 ))
IDLE_THREADS=$(wait_threads "$PID_tolvane" $((2 + LEADERS_MAX)) 30)
BURST_RSS_BEFORE=$(rss_kb "$PID_tolvane")
read -r B1000_MS B1000_OK B1000_BAD <<<"$(burst "$P_TOLVANE" 1000)"
BURST_THREADS=$(threads_of "$PID_tolvane")
t0=$(date +%s.%N)
AFTER_THREADS=$(wait_threads "$PID_tolvane" $((2 + LEADERS_MAX)) 60)
ENDED_S=$(awk -v s="$t0" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
BURST_RSS_AFTER=$(rss_kb "$PID_tolvane")
echo "  1000 clients: ${B1000_MS} ms, ${B1000_OK} answered, ${B1000_BAD} failed; threads ${IDLE_THREADS} before," \
     "${BURST_THREADS} right after, ${AFTER_THREADS} ${ENDED_S} s later"

# ---- the same under Wine ---------------------------------------------------------------------
WINE_STATE="not built"
if [ -n "$WINHOST" ]; then
  echo
  echo "bench: (a) and the burst against the Windows bench host under Wine"
  set +e  # the Wine helpers are not written for errexit
  . "$ROOT/scripts/wine-env.sh"
  wine_env_up bench >/dev/null 2>&1
  winroot="Z:$(sed 's|/|\\|g' <<<"$T/www")"
  "$WINE" "$WINHOST" "$P_WINE" "$winroot" 3600 >"$T/wine-host.out" 2>&1 &
  PIDS+=($!)
  WINE_PID=$!
  for _ in $(seq 200); do curl -sf -o /dev/null "http://127.0.0.1:$P_WINE/1k.bin" && break; sleep 0.1; done
  if curl -sf -o /dev/null "http://127.0.0.1:$P_WINE/1k.bin"; then
    WINE_STATE=ok
    # The program's process and the wineserver of the bench's prefix, which
    # does part of every socket call's work.
    for f in /proc/[0-9]*/environ; do
      if grep -qsz "^WINEPREFIX=$WINEPREFIX\$" "$f" 2>/dev/null && tr '\0' ' ' <"${f%/environ}/cmdline" | grep -q wineserver; then
        WINESERVER_PID=${f%/environ}; WINESERVER_PID=${WINESERVER_PID#/proc/}
      fi
    done
    SERVER_PIDS[wine]="$WINE_PID ${WINESERVER_PID:-}"
    for r in $(seq "$ROUNDS"); do measure_a wine "$P_WINE" "$r"; done
    read -r DOK[wine] DRESET[wine] DOTHER[wine] <<<"$(bodies "$P_WINE" 10000 16 65536)"
    printf '  (d) wine      %5s whole answers, %5s resets, %5s otherwise\n' "${DOK[wine]}" "${DRESET[wine]}" "${DOTHER[wine]}"
    WINE_THREADS="$(threads_of "$WINE_PID") right after, $(sleep 7; threads_of "$WINE_PID") 7 s later"
  else
    WINE_STATE="did not answer"
    echo "  the Windows bench host did not answer:"; cat "$T/wine-host.out"
  fi
  set -e
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
echo "==================== Tolvane bench (native, $(nproc) cores)"
echo "load at the start: $LOAD_START"
echo "load at the end:   $(uptime)"
printf '%-13s %11s %8s %7s %11s %8s %9s %9s %9s %7s %10s %7s\n' server "(a) req/s" errors cs/req "c256 req/s" errors \
  "(b) MB/s" "(c) MB/s" "burst ms" failed "(d) resets" "+calls"
for n in "${NAMES[@]}" wine; do
  label=$n mbs=${MBS[$n]} mbr=${MBR[$n]}
  [ "$n" = nginx2 ] && label="nginx 2 w."
  if [ "$n" = wine ]; then
    [ "$WINE_STATE" = ok ] || continue
    label="tolvane/Wine" mbs=- mbr=-
  fi
  cs=$(tr ' ' '\n' <<<"${CSW[$n]}" | grep -v '^-*$' | median)
  printf '%-13s %11s %8s %7s %11s %8s %9s %9s %9s %7s %10s %7s\n' "$label" "${RPS[$n]}" "${ERR[$n]}" "${cs:--}" \
    "${RPS256[$n]}" "${ERR256[$n]}" "$mbs" "$mbr" "${BURST[$n]}" "${BERR[$n]}" "${DRESET[$n]:--}" "${DCALLS[$n]:--}"
done
echo "(errors and failed: summed over the $ROUNDS rounds; requests/s, MB/s and burst ms: the best round;" \
     "cs/req: context switches per request at 64 clients, the median round; (d) resets: of 10,000 requests with a" \
     "64 KiB body; +calls: the server's system calls per such request beyond those of one without a body)"
echo "tolvane / nginx (1 worker):  (a) $(ratio "${RPS[tolvane]}" "${RPS[nginx]}")" \
     "  (b) $(ratio "${MBS[tolvane]}" "${MBS[nginx]}") (goal >= 0.90)" \
     "  (c) $(ratio "${MBR[tolvane]}" "${MBR[nginx]}") (goal >= 0.90)" \
     "  burst time $(ratio "${BURST[tolvane]}" "${BURST[nginx]}") (goal <= 1.00)"
echo "tolvane / nginx (2 workers): (a) $(ratio "${RPS[tolvane]}" "${RPS[nginx2]}") (goal >= 1.00)" \
     "  c256 $(ratio "${RPS256[tolvane]}" "${RPS256[nginx2]}") (goal >= 1.00)" \
     "  burst time $(ratio "${BURST[tolvane]}" "${BURST[nginx2]}") (goal <= 1.00)"
echo "tolvane socket errors: $((ERR[tolvane])) at 64 clients, $((ERR256[tolvane])) at 256 (goal 0 and 0)"
echo "tolvane (d): ${DRESET[tolvane]} resets and ${DOTHER[tolvane]} other failures in 10,000 requests with a 64 KiB" \
     "body (goal 0); the lingering close costs ${DCALLS[tolvane]} system calls per such request (nginx ${DCALLS[nginx]})"
echo "tolvane RSS while serving (b)/(c): before ${RSS_BEFORE} KiB, peak ${RSS_MAX} KiB," \
     "growth $((RSS_MAX - RSS_BEFORE)) KiB (goal < 1024 KiB)"
echo "tolvane RSS around a burst of 1000 connections: ${BURST_RSS_BEFORE} KiB before, ${BURST_RSS_AFTER} KiB" \
     "once the idle handlers had ended, change $((BURST_RSS_AFTER - BURST_RSS_BEFORE)) KiB (goal < 1024 KiB);" \
     "threads ${IDLE_THREADS} -> ${BURST_THREADS} -> ${AFTER_THREADS}; ${B1000_OK} of 1000 answered"
if [ "$WINE_STATE" = ok ]; then
  echo "tolvane under Wine: ${RPS[wine]} req/s at 64 clients (goal >= 2000), ${ERR[wine]} socket errors" \
       "(goal 0); threads ${WINE_THREADS}; (d) ${DRESET[wine]:-?} resets, ${DOTHER[wine]:-?} other failures (goal 0)"
else
  echo "tolvane under Wine: $WINE_STATE"
fi
