#!/usr/bin/env bash
# fresh-root.sh [--test] [--run]: runs the README's commands in a fresh,
# minimal Debian root, as on a machine that has nothing but a clone of the
# project:
#   --test  the test command (scripts/test.sh, with TEST_REPRODUCIBLE=1)
#   --run   the run command (scripts/run.sh) up to its screenshot, which is
#           copied to build/fresh-root-screenshot.png; nothing of it may be
#           left running afterwards
# Both, in that order and in the same root, when neither is given (what CI
# runs). Must run as root (mounts, chroot).
#
# The root is made with mmdebstrap from Debian's packages through this
# machine's apt sources; downloaded packages are kept in $FRESH_ROOT_CACHE
# (default /var/cache/tolvane-pelloquin/fresh-root) so that later runs do not
# download them again. The project goes in as a clean clone of HEAD.
# Everything runs in private mount and PID namespaces: whatever way the run
# ends (failure, Ctrl-C, SIGTERM), its mounts and processes end with it, and
# the root is deleted. Prints the time of each step.
#   FRESH_ROOT_WORK   where the root is made (default /var/tmp)
#   FRESH_ROOT_KEEP=1 keep the root (for a look inside afterwards)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ME=$ROOT/scripts/fresh-root.sh
SUITE=bookworm
CACHE=${FRESH_ROOT_CACHE:-/var/cache/tolvane-pelloquin/fresh-root}
PATH_IN=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
. "$ROOT/scripts/require.sh"

step() {  # NAME CMD...: runs CMD and prints how long it took
  local name=$1 t0=$SECONDS rc=0; shift
  echo "fresh-root: $name ..."
  "$@" || rc=$?
  echo "fresh-root: $name: $((SECONDS - t0)) s$([ $rc = 0 ] || echo " (failed, exit $rc)")"
  return $rc
}

# ---- inside the private mount namespace ---------------------------------------
if [ "${1:-}" = --inside ]; then
  MODES=$2 R=$3 SOURCES=$4
  make_root() {
    # The packages mmdebstrap downloads stay in the cache (bind-mounted for
    # the time it runs; --skip=essential/unlink keeps them).
    mmdebstrap --variant=apt --include=ca-certificates,git --skip=essential/unlink \
      --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\" && mount --bind '$CACHE/archives' \"\$1/var/cache/apt/archives\"" \
      --customize-hook='umount "$1/var/cache/apt/archives"' \
      "$SUITE" "$R" "$SOURCES"
  }
  copy_project() {
    git clone -q --no-hardlinks "$ROOT" "$R/root/project"
    git -C "$R/root/project" checkout -q "$(git -C "$ROOT" rev-parse HEAD)"
  }
  mount_all() {
    cp /etc/resolv.conf "$R/etc/resolv.conf"
    mount --bind "$CACHE/archives" "$R/var/cache/apt/archives"
    mount --rbind /dev "$R/dev"
    mount --make-rslave "$R/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$R/dev/shm"
    mount -t sysfs sysfs "$R/sys"
    mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
  }
  inside() {  # CMD: runs CMD in the root, in a PID namespace of its own (/proc is that namespace's)
    unshare --pid --fork --kill-child --mount-proc="$R/proc" \
      chroot "$R" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=$PATH_IN TERM=dumb TEST_REPRODUCIBLE=1 \
      bash -c "cd /root/project && $1"
  }
  step "make a minimal $SUITE root (mmdebstrap)" make_root
  step "copy a clean clone of the project" copy_project
  mount_all
  rc=0
  if [[ $MODES == *test* ]]; then
    step "README test command: scripts/test.sh" inside 'scripts/test.sh' || rc=1
  fi
  [[ $MODES == *run* ]] || { inside 'apt-get autoclean -q >/dev/null' || true; exit $rc; }
  # The run command up to its screenshot; then nothing of it may be left
  # running (the namespace holds only this shell).
  step "README run command: scripts/run.sh" inside '
    RUN_SCREENSHOT_ONLY=1 scripts/run.sh || exit 1
    sleep 1
    # Builtins only: a process started for the check would be seen by it.
    left=
    for p in /proc/[0-9]*; do
      [ "${p#/proc/}" = 1 ] || [ "${p#/proc/}" = $$ ] && continue
      read -r c 2>/dev/null <"$p/comm" && left="$left $c"
    done
    if [ -n "$left" ]; then echo "fresh-root: run.sh left processes behind:$left"; exit 1; fi
    echo "fresh-root: run.sh left no process behind"' || rc=1
  cp "$R/root/project/build/run-screenshot.png" "$ROOT/build/fresh-root-screenshot.png" 2>/dev/null \
    && echo "fresh-root: screenshot: $ROOT/build/fresh-root-screenshot.png"
  inside 'apt-get autoclean -q >/dev/null' || true
  exit $rc
fi

# ---- on the host ---------------------------------------------------------------
MODES=
for a in "$@"; do
  case $a in
    --test) MODES+=test, ;;
    --run) MODES+=run, ;;
    *) echo "usage: $0 [--test] [--run]" >&2; exit 2 ;;
  esac
done
[ -n "$MODES" ] || MODES=test,run
[ "$(id -u)" = 0 ] || { echo "fresh-root: needs root (mounts and chroot)" >&2; exit 1; }
require apt-get apt git git unshare util-linux setsid util-linux chroot coreutils
if ! command -v mmdebstrap >/dev/null; then
  echo "fresh-root: installing mmdebstrap"
  apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends mmdebstrap >/dev/null
fi
require mmdebstrap mmdebstrap
SOURCES=$(ls /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 || true)
[ -n "$SOURCES" ] || SOURCES=/etc/apt/sources.list
[ -f "$SOURCES" ] || { echo "fresh-root: no apt sources on this machine" >&2; exit 1; }
if [ -n "$(git -C "$ROOT" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-root: note: uncommitted changes are not tested; the root gets HEAD ($(git -C "$ROOT" rev-parse --short HEAD))"
fi

mkdir -p "$CACHE/archives/partial" "$ROOT/build"
WORK=$(mktemp -d "${FRESH_ROOT_WORK:-/var/tmp}/fresh-root.XXXXXX")
R=$WORK/root
NS_PID=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # The namespaces' processes form one process group: ending it ends the
  # PID namespace (and so every process in it) and the mount namespace.
  if [ -n "$NS_PID" ] && kill -0 "$NS_PID" 2>/dev/null; then
    kill -TERM -- "-$NS_PID" 2>/dev/null; sleep 2; kill -KILL -- "-$NS_PID" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  # Nothing of the root may stay mounted here before it is deleted.
  if grep -q " $R" /proc/self/mountinfo; then umount -lR "$R" 2>/dev/null || true; fi
  if [ "${FRESH_ROOT_KEEP:-0}" = 1 ]; then echo "fresh-root: kept $R"
  else rm -rf --one-file-system "$WORK"; fi
  echo "fresh-root: total $((SECONDS / 60)) min $((SECONDS % 60)) s"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
echo "fresh-root: ${MODES%,} in $R (package cache $CACHE)"
setsid unshare --mount --propagation private -- "$ME" --inside "$MODES" "$R" "$SOURCES" &
NS_PID=$!
wait "$NS_PID"
