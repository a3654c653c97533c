# Sourced by the test and run scripts: a Wine prefix of the project's own with
# code page 936 and CJK fonts, an X display (Xvfb with openbox when there is
# no display; its size WINE_SCREEN, default 2560x1600x24: a 200 % laptop's
# screen, so the windows fit when tests start them at 192 DPI), and a persistent
# wineserver. Functions:
#   wine_env_up NAME [fresh]   prefix $BUILD/wine/NAME (a fresh copy of the template with "fresh");
#                              returns non-zero, with the failed step's cause on stderr, when the
#                              environment could not be made (the caller stops: nothing may run
#                              on a half-made environment)
#   wine_env_down              ends the prefix's processes and what wine_env_up started; safe to
#                              call more than once and from traps
# Needs ROOT and BUILD set. Wine is called by its installed paths (package
# wine64), so nothing depends on the wrappers of Debian's wine package.

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
. "$ROOT/scripts/require.sh"
require "$WINE" wine64 "$WINESERVER" wine64 Xvfb xvfb openbox openbox
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The programs hold GBK texts and call the narrow Windows functions: every
# Wine process (programs, test drivers) runs under a zh_CN locale, which makes
# the ANSI code page 936.
export LOCPATH=$BUILD/locale
{ export LC_ALL=zh_CN.UTF-8; } 2>/dev/null  # this shell itself needs no CJK locale
unset LANGUAGE

_WINE_XVFB_PID= _WINE_WM_PID=

_wine_fail() { echo "wine-env: $*" >&2; return 1; }

_wine_template() {
  local t=$BUILD/wine/template stamp ver log=$BUILD/wine/template.log
  ver=$($WINE --version 2>/dev/null) || _wine_fail "$WINE does not run" || return 1
  stamp="$t/.ready-$ver"
  [ -f "$stamp" ] && [ -f "$t/drive_c/windows/Fonts/marlett.ttf" ] && return 0
  echo "wine: preparing a template prefix ($ver)"
  [ -e "$LOCPATH/zh_CN.UTF-8/LC_CTYPE" ] || _wine_fail "no zh_CN locale in $LOCPATH (scripts/setup.sh builds it)" || return 1
  rm -rf "$t"; mkdir -p "$BUILD/wine"
  WINEPREFIX=$t $WINE wineboot -u >"$log" 2>&1 || { tail -n 20 "$log" >&2; _wine_fail "wineboot -u failed for the template prefix"; return 1; }
  WINEPREFIX=$t $WINESERVER -w
  [ -f "$t/system.reg" ] || _wine_fail "the template prefix has no registry after wineboot" || return 1
  # The faces the programs ask for, mapped to an installed CJK font.
  local k='HKCU\Software\Wine\Fonts\Replacements' f
  for f in SimSun NSimSun SimHei "Microsoft YaHei" 宋体 新宋体 黑体 微软雅黑; do
    WINEPREFIX=$t $WINE reg add "$k" /v "$f" /t REG_SZ /d "WenQuanYi Micro Hei" /f >>"$log" 2>&1 \
      || { _wine_fail "could not map the font $f in the template prefix (log: $log)"; return 1; }
  done
  # Caption buttons are drawn with Marlett.
  cp /usr/share/wine/fonts/marlett.ttf "$t/drive_c/windows/Fonts/" || _wine_fail "no marlett.ttf (package fonts-wine)" || return 1
  WINEPREFIX=$t $WINESERVER -w
  rm -f "$t/wineserver"
  touch "$stamp"
}

_wine_display() {
  local df; df=$(mktemp)
  Xvfb -displayfd 5 -screen 0 "${WINE_SCREEN:-2560x1600x24}" -nolisten tcp 5>"$df" >/dev/null 2>&1 &
  _WINE_XVFB_PID=$!
  for _ in $(seq 200); do [ -s "$df" ] && break; kill -0 "$_WINE_XVFB_PID" 2>/dev/null || break; sleep 0.05; done
  if [ ! -s "$df" ]; then
    rm -f "$df"
    _wine_fail "Xvfb did not start"
    return 1
  fi
  export DISPLAY=:$(cat "$df"); rm -f "$df"
  # Without a window manager every hide and close waits about 2 s.
  openbox --sm-disable >/dev/null 2>&1 &
  _WINE_WM_PID=$!
  sleep 0.3
  kill -0 "$_WINE_WM_PID" 2>/dev/null || _wine_fail "openbox did not start on $DISPLAY"
}

wine_env_up() {
  local name=$1 fresh=${2:-}
  _wine_template || return 1
  export WINEPREFIX=$BUILD/wine/$name
  if [ "$fresh" = fresh ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
    # A server left running on the old prefix would outlive its deletion.
    [ -d "$WINEPREFIX" ] && { $WINESERVER -k 2>/dev/null; $WINESERVER -w 2>/dev/null; }
    rm -rf "$WINEPREFIX"
    cp -a "$BUILD/wine/template" "$WINEPREFIX" || _wine_fail "could not copy the template prefix" || return 1
  fi
  if [ -z "${DISPLAY:-}" ] || [ "${WINE_OWN_DISPLAY:-0}" = 1 ]; then
    _wine_display || return 1
  fi
  $WINESERVER -p || _wine_fail "wineserver -p failed for $WINEPREFIX" || return 1
  $WINE wineboot >/dev/null 2>&1 || _wine_fail "wineboot failed for $WINEPREFIX" || return 1
}

# Wine's processes (the server, the programs and Wine's own services) whose
# environment names this prefix.
_wine_prefix_pids() {
  local f pid
  for f in $(grep -lzx "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}; pid=${pid%/environ}
    case $(readlink "/proc/$pid/exe" 2>/dev/null) in /usr/lib/wine/*) echo "$pid" ;; esac
  done
}

wine_env_down() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    local srv pids; srv=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || true)
    $WINESERVER -k 2>/dev/null || true
    timeout 20 $WINESERVER -w 2>/dev/null || true
    # Whatever a signal caught half-way still holds the prefix: end it too.
    pids=$(_wine_prefix_pids)
    if [ -n "$pids" ]; then kill -9 $pids 2>/dev/null; sleep 0.2; fi
    [ -n "$srv" ] && rm -rf "/tmp/$srv" 2>/dev/null
  fi
  if [ -n "$_WINE_WM_PID" ]; then kill "$_WINE_WM_PID" 2>/dev/null; wait "$_WINE_WM_PID" 2>/dev/null; fi
  if [ -n "$_WINE_XVFB_PID" ]; then kill "$_WINE_XVFB_PID" 2>/dev/null; wait "$_WINE_XVFB_PID" 2>/dev/null; fi
  _WINE_WM_PID= _WINE_XVFB_PID=
  return 0
}
