#!/usr/bin/env bash
# png_corpus.sh OUTDIR: the screen-graphics half of the PNG benchmark corpus,
# drawn with ImageMagick (nothing is downloaded), written once into OUTDIR:
#   ui-100.png, ui-150.png, ui-200.png   a desktop with the image tool's window
#                                        and the web server's log window, at
#                                        1024x768 scaled by 1, 1.5 and 2
#   diagram.png                          a flow diagram with text, antialiased
#   diagram-flat.png                     the same without antialiasing (few colours)
#   chart.png                            a bar chart with labels and a legend
#   logo-alpha.png                       a logo with soft shadow on a transparent
#                                        background (RGBA)
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/scripts/require.sh"
require convert imagemagick fc-match fontconfig
OUT=$1
mkdir -p "$OUT"
FONT=$(fc-match -f '%{file}' 'WenQuanYi Micro Hei' 2>/dev/null || true)
[ -f "$FONT" ] || FONT=DejaVu-Sans

# ui S NAME: the desktop at S percent.
ui() {
  local s=$1 name=$2
  [ -f "$OUT/$name" ] && return 0
  # p N: N pixels of the 100% layout at this scale
  p() { local r=""; for v in "$@"; do r+="$(( v * s / 100 )) "; done; echo "${r% }"; }
  local w h d=()
  read -r w h <<<"$(p 1024 768)"
  # The image tool's window: frame, title bar, menu, fields, check boxes, buttons, progress.
  d+=(-fill '#f0f0f0' -stroke '#7a7a7a' -draw "rectangle $(p 40 40 560 470)")
  d+=(-fill '#2b579a' -stroke none -draw "rectangle $(p 41 41 559 68)")
  d+=(-fill white -pointsize "$(p 13)" -draw "text $(p 52 60) 'Pelloquin 图片批量处理工具'")
  d+=(-fill black -draw "text $(p 52 88) '文件(F)   帮助(H)'")
  local y
  for y in 110 150; do
    d+=(-fill white -stroke '#a0a0a0' -draw "rectangle $(p 150 $((y - 14)) 450 $((y + 6)))")
    d+=(-fill '#1e1e1e' -stroke none -draw "text $(p 156 $((y + 1))) 'D:\\照片\\2026\\旅行\\原图'")
    d+=(-fill '#e1e1e1' -stroke '#adadad' -draw "rectangle $(p 460 $((y - 14)) 540 $((y + 6)))")
    d+=(-fill black -stroke none -draw "text $(p 478 $((y + 1))) '浏览...'")
  done
  d+=(-fill black -stroke none -draw "text $(p 56 111) '输入文件夹:'" -draw "text $(p 56 151) '输出文件夹:'")
  for y in 190 215 240 265; do
    d+=(-fill white -stroke '#333333' -draw "rectangle $(p 56 $((y - 10)) 68 $((y + 2)))")
  done
  d+=(-stroke '#1e1e1e' -strokewidth "$(p 2)" -draw "polyline $(p 58 186 61 190 66 182)" -draw "polyline $(p 58 211 61 215 66 207)")
  d+=(-strokewidth 1 -stroke none -fill black -draw "text $(p 76 191) '调整大小'" -draw "text $(p 76 216) '压缩'"
      -draw "text $(p 76 241) '固定宽度   800'" -draw "text $(p 76 266) '固定高度   600'"
      -draw "text $(p 300 191) 'JPEG质量(1-100): 85'" -draw "text $(p 300 216) 'PNG压缩(0-9): 6'"
      -draw "text $(p 300 241) 'TIFF压缩(0-3): 1'" -draw "text $(p 300 266) '0=不压缩 1=LZW 2=G3 3=G4'")
  d+=(-fill '#e6e6e6' -stroke '#bcbcbc' -draw "rectangle $(p 56 300 540 322)")
  d+=(-fill '#06b025' -stroke none -draw "rectangle $(p 57 301 370 321)")
  d+=(-fill '#e1e1e1' -stroke '#0078d7' -draw "roundrectangle $(p 200 350 360 385 3 3)")
  d+=(-fill black -stroke none -pointsize "$(p 15)" -draw "text $(p 250 373) '开始处理'")
  # The web server's window with its activity log.
  d+=(-pointsize "$(p 12)" -fill '#f0f0f0' -stroke '#7a7a7a' -draw "rectangle $(p 430 200 1000 730)")
  d+=(-fill '#2b579a' -stroke none -draw "rectangle $(p 431 201 999 228)")
  d+=(-fill white -draw "text $(p 442 220) 'Tolvane 静态网页服务器 - 运行中'")
  d+=(-fill white -stroke '#a0a0a0' -draw "rectangle $(p 440 240 990 720)")
  local i line
  for i in $(seq 0 30); do
    line=$(printf '[2026-05-%02d 10:%02d:%02d] 请求: /images/photo_%03d.jpg 来自 192.168.1.%d 已发送 %d 字节' \
      $(( i % 28 + 1 )) $(( i * 7 % 60 )) $(( i * 13 % 60 )) $(( i * 17 % 1000 )) $(( i * 29 % 254 + 1 )) $(( i * 7919 % 900000 + 1024 )))
    d+=(-fill "$([ $((i % 9)) = 4 ] && echo '#c00000' || echo '#1e1e1e')" -stroke none -draw "text $(p 446 $((256 + i * 15))) '$line'")
  done
  # Desktop: a soft gradient with a few icons.
  local icons=()
  for i in 0 1 2 3; do
    icons+=(-fill "#$(printf '%02x%02x%02x' $((60 + i * 40)) $((140 - i * 20)) $((200 - i * 30)))" -stroke white
            -draw "roundrectangle $(p 600 $((60 + i * 90)) 648 $((108 + i * 90)) 8 8)"
            -fill white -stroke none -draw "text $(p 598 $((126 + i * 90))) '文档$i'")
  done
  convert -size "${w}x${h}" gradient:'#3a6ea5-#9cc3e6' -font "$FONT" "${icons[@]}" "${d[@]}" \
    "PNG24:$OUT/$name.tmp" && mv "$OUT/$name.tmp" "$OUT/$name"
}

# diagram ANTIALIAS NAME: boxes, arrows and labels on white.
diagram() {
  local aa=$1 name=$2 d=() i x y
  [ -f "$OUT/$name" ] && return 0
  for i in 0 1 2 3 4 5; do
    x=$(( 80 + (i % 3) * 500 )); y=$(( 120 + (i / 3) * 420 ))
    d+=(-fill "$(case $((i % 3)) in 0) echo '#dae8fc' ;; 1) echo '#d5e8d4' ;; *) echo '#fff2cc' ;; esac)" -stroke '#6c8ebf' -strokewidth 2
        -draw "roundrectangle $x $y $((x + 360)) $((y + 200)) 18 18"
        -fill '#222222' -stroke none -pointsize 30 -draw "text $((x + 30)) $((y + 60)) '步骤 $((i + 1)): 解码'"
        -pointsize 22 -draw "text $((x + 30)) $((y + 110)) 'decode -> resize -> encode'"
        -draw "text $((x + 30)) $((y + 150)) '每个文件一个线程, 最多 $((i + 2)) 个'")
    if [ $((i % 3)) != 2 ]; then
      d+=(-stroke '#333333' -strokewidth 4 -draw "line $((x + 365)) $((y + 100)) $((x + 490)) $((y + 100))"
          -fill '#333333' -stroke none -draw "polygon $((x + 495)) $((y + 100)) $((x + 470)) $((y + 88)) $((x + 470)) $((y + 112))")
    fi
  done
  d+=(-fill '#222222' -pointsize 44 -draw "text 80 70 'Pelloquin 处理流程'")
  convert -size 1600x1000 xc:white -font "$FONT" "$aa" "${d[@]}" "PNG24:$OUT/$name.tmp" && mv "$OUT/$name.tmp" "$OUT/$name"
}

chart() {
  local d=() i hgt
  [ -f "$OUT/chart.png" ] && return 0
  for i in $(seq 0 11); do
    hgt=$(( (i * 37 + 11) % 23 * 25 + 80 ))
    d+=(-fill "$([ $((i % 2)) = 0 ] && echo '#4472c4' || echo '#ed7d31')" -stroke none
        -draw "rectangle $((120 + i * 95)) $((800 - hgt)) $((180 + i * 95)) 800"
        -fill '#404040' -pointsize 20 -draw "text $((122 + i * 95)) 830 '$((i + 1))月'"
        -draw "text $((124 + i * 95)) $((790 - hgt)) '$hgt'")
  done
  for i in 0 1 2 3 4; do
    d+=(-stroke '#d9d9d9' -strokewidth 1 -draw "line 100 $((800 - i * 150)) 1300 $((800 - i * 150))" -stroke none
        -fill '#404040' -draw "text 40 $((806 - i * 150)) '$((i * 150))'")
  done
  d+=(-fill '#222222' -pointsize 36 -draw "text 420 80 '2026 年每月处理的图片 (千张)'")
  convert -size 1400x900 xc:white -font "$FONT" "${d[@]}" "PNG24:$OUT/chart.png.tmp" && mv "$OUT/chart.png.tmp" "$OUT/chart.png"
}

logo() {
  [ -f "$OUT/logo-alpha.png" ] && return 0
  convert -size 800x800 xc:none -fill '#00000060' -draw "circle 420 430 420 90" -blur 0x18 \
    \( -size 640x640 radial-gradient:'#ffb347-#d35400' \( -size 640x640 xc:black -fill white -draw "circle 320 320 320 6" \) \
       -alpha off -compose copy_opacity -composite \) -geometry +80+80 -compose over -composite \
    -font "$FONT" -fill white -stroke '#00000080' -strokewidth 2 -pointsize 120 -gravity center -annotate +0-20 'PQ' \
    -pointsize 56 -strokewidth 1 -annotate +0+110 '图片工具' "PNG32:$OUT/logo-alpha.png.tmp" && mv "$OUT/logo-alpha.png.tmp" "$OUT/logo-alpha.png"
}

ui 100 ui-100.png
ui 150 ui-150.png
ui 200 ui-200.png
diagram -antialias diagram.png
diagram +antialias diagram-flat.png
chart
logo
