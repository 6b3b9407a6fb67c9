#!/usr/bin/env bash
# Drives the real program under Xvfb as a user would (xdotool) and saves
# screenshots:
#  - the example songs chosen with 打开.., converted: the closing message, the
#    finished window and its context menu, the About box;
#  - 30 songs given on the command line ("open with"), one of them missing,
#    converted, with the missing song's tool tip shown;
#  - the Open chooser showing the example songs, at scale 1 and, at
#    QT_SCALE_FACTOR=2 on a 1280 x 800 screen, with the window itself.
# Usage: tests/gui/screenshot.sh [build dir] [output dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shots="$(mkdir -p "${2:-$root/out/screenshots}" && cd "${2:-$root/out/screenshots}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out" "$work/thirty" "$work/out30"
cp "$root"/examples/*.mid "$work/in/"
for i in $(seq -w 1 29); do cp "$root/examples/lantern_waltz.mid" "$work/thirty/song$i.mid"; done

cat >"$work/drive.sh" <<DRIVE
#!/usr/bin/env bash
set -euo pipefail
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p -m 700 "\$XDG_RUNTIME_DIR"
window_of() {
  for _ in \$(seq 50); do
    window=\$(xdotool search --onlyvisible --name Sorvane 2>/dev/null | head -1 || true)
    [ -n "\$window" ] && break
    sleep 0.2
  done
  eval "\$(xdotool getwindowgeometry --shell "\$window")"
}
click() { xdotool mousemove \$((X + \$1 * S)) \$((Y + \$2 * S)) click "\${3:-1}"; sleep 0.8; }
S=1

# The example songs through the choosers.
"$build/frontend/qt/sorvane" & program=\$!
sleep 2; window_of
names=""
for f in "$work"/in/*.mid; do names="\$names \"\$(basename "\$f")\""; done
click 431 44                                   # 打开..
xdotool type --delay 10 "$work/in"; xdotool key Return; sleep 0.8
import -window root "$shots/open-chooser.png"
xdotool type --delay 10 "\$names"; xdotool key Return; sleep 1
click 431 99                                   # 保存..
xdotool type --delay 10 "$work/out"; xdotool key Return; sleep 1
click 153 265                                  # 转换
sleep 1.5
import -window root "$shots/message.png"
xdotool key Return; sleep 1
import -window root "$shots/after-run.png"
click 200 270 3                                # right click: the About entry
import -window root "$shots/context-menu.png"
xdotool key a; sleep 1
import -window root "$shots/about.png"
xdotool key Return; sleep 0.5
kill "\$program"; wait "\$program" || true

# Thirty songs opened with the program, the last one missing.
"$build/frontend/qt/sorvane" "$work"/thirty/*.mid "$work/thirty/missing.mid" & program=\$!
sleep 2; window_of
click 431 99                                   # 保存..
xdotool type --delay 10 "$work/out30"; xdotool key Return; sleep 1
click 153 265                                  # 转换
sleep 2
xdotool key Return; sleep 1                    # the closing message
click 90 182                                   # the top row, then rest on it
xdotool mousemove \$((X + 92)) \$((Y + 184)); sleep 0.2
xdotool mousemove \$((X + 94)) \$((Y + 185)); sleep 2
import -window root "$shots/thirty-with-tooltip.png"
kill "\$program"; wait "\$program" || true
DRIVE

cat >"$work/drive-scaled.sh" <<DRIVE
#!/usr/bin/env bash
set -euo pipefail
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p -m 700 "\$XDG_RUNTIME_DIR"
export QT_SCALE_FACTOR=2
"$build/frontend/qt/sorvane" "$work"/thirty/*.mid & program=\$!
sleep 2
window=\$(xdotool search --onlyvisible --name Sorvane | head -1)
eval "\$(xdotool getwindowgeometry --shell "\$window")"
import -window root "$shots/scaled-window.png"
xdotool mousemove \$((X + 862)) \$((Y + 88)) click 1; sleep 2   # 打开..
import -window root "$shots/scaled-open-chooser.png"
xdotool key Escape; sleep 0.5
xdotool mousemove \$((X + 862)) \$((Y + 198)) click 1; sleep 2  # 保存..
import -window root "$shots/scaled-folder-chooser.png"
xdotool key Escape; sleep 0.5
kill "\$program"; wait "\$program" || true
DRIVE
chmod +x "$work/drive.sh" "$work/drive-scaled.sh"
xvfb-run -a -s "-screen 0 900x560x24" "$work/drive.sh"
xvfb-run -a -s "-screen 0 1280x800x24" "$work/drive-scaled.sh"
echo "converted: $(ls "$work/out" | tr '\n' ' ')"
echo "converted of thirty: $(ls "$work/out30" | wc -l)"
echo "screenshots in $shots"
