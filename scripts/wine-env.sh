# Sourced by the test and run scripts: a Wine prefix of the project's own with
# code page 936 and CJK fonts, an X display (Xvfb with openbox when there is
# no display), and a persistent wineserver. Functions:
#   wine_env_up NAME [fresh]   prefix $BUILD/wine/NAME (a fresh copy of the template with "fresh")
#   wine_env_down              ends the prefix's processes and what wine_env_up started
# Needs ROOT and BUILD set.

WINE=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The programs hold GBK texts and call the narrow Windows functions: every
# Wine process (programs, test drivers) runs under a zh_CN locale, which makes
# the ANSI code page 936.
export LOCPATH=$BUILD/locale
{ export LC_ALL=zh_CN.UTF-8; } 2>/dev/null  # this shell itself needs no CJK locale
unset LANGUAGE

_WINE_XVFB_PID= _WINE_WM_PID=

_wine_template() {
  local t=$BUILD/wine/template stamp ver
  ver=$($WINE --version 2>/dev/null || echo unknown)
  stamp="$t/.ready-$ver"
  [ -f "$stamp" ] && return 0
  echo "wine: preparing a template prefix ($ver)"
  rm -rf "$t"; mkdir -p "$BUILD/wine"
  WINEPREFIX=$t $WINE wineboot -u >/dev/null 2>&1
  WINEPREFIX=$t wineserver -w
  # The faces the programs ask for, mapped to an installed CJK font.
  local k='HKCU\Software\Wine\Fonts\Replacements' f
  for f in SimSun NSimSun SimHei "Microsoft YaHei" 宋体 新宋体 黑体 微软雅黑; do
    WINEPREFIX=$t $WINE reg add "$k" /v "$f" /t REG_SZ /d "WenQuanYi Micro Hei" /f >/dev/null 2>&1
  done
  # Caption buttons are drawn with Marlett.
  cp /usr/share/wine/fonts/marlett.ttf "$t/drive_c/windows/Fonts/" 2>/dev/null || true
  WINEPREFIX=$t wineserver -w
  rm -f "$t/wineserver"
  touch "$stamp"
}

wine_env_up() {
  local name=$1 fresh=${2:-}
  _wine_template
  export WINEPREFIX=$BUILD/wine/$name
  if [ "$fresh" = fresh ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
    rm -rf "$WINEPREFIX"
    cp -a "$BUILD/wine/template" "$WINEPREFIX"
  fi
  if [ -z "${DISPLAY:-}" ] || [ "${WINE_OWN_DISPLAY:-0}" = 1 ]; then
    local df; df=$(mktemp)
    Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$df" >/dev/null 2>&1 &
    _WINE_XVFB_PID=$!
    for _ in $(seq 200); do [ -s "$df" ] && break; sleep 0.05; done
    export DISPLAY=:$(cat "$df"); rm -f "$df"
    # Without a window manager every hide and close waits about 2 s.
    openbox --sm-disable >/dev/null 2>&1 &
    _WINE_WM_PID=$!
    sleep 0.3
  fi
  wineserver -p
  $WINE wineboot >/dev/null 2>&1 || true
}

wine_env_down() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  local srv; srv=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || true)
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ -n "$_WINE_WM_PID" ]; then kill "$_WINE_WM_PID" 2>/dev/null; wait "$_WINE_WM_PID" 2>/dev/null; fi
  if [ -n "$_WINE_XVFB_PID" ]; then kill "$_WINE_XVFB_PID" 2>/dev/null; wait "$_WINE_XVFB_PID" 2>/dev/null; fi
  [ -n "$srv" ] && rm -rf "/tmp/$srv" 2>/dev/null
  _WINE_WM_PID= _WINE_XVFB_PID=
  return 0
}
