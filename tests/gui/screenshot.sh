#!/usr/bin/env bash
# Drives the real program under Xvfb as a user would (xdotool): chooses the
# example songs and an output folder, converts, and saves screenshots of the
# closing message, the finished window and its context menu.
# Usage: tests/gui/screenshot.sh [build dir] [output dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shots="$(mkdir -p "${2:-$root/out/screenshots}" && cd "${2:-$root/out/screenshots}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
cp "$root"/examples/*.mid "$work/in/"

cat >"$work/drive.sh" <<DRIVE
#!/usr/bin/env bash
set -euo pipefail
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p -m 700 "\$XDG_RUNTIME_DIR"
"$build/frontend/sorvane" & program=\$!
sleep 2
window=\$(xdotool search --onlyvisible --name Sorvane | head -1)
eval "\$(xdotool getwindowgeometry --shell "\$window")"
click() { xdotool mousemove \$((X + \$1)) \$((Y + \$2)) click "\${3:-1}"; sleep 0.8; }
names=""
for f in "$work"/in/*.mid; do names="\$names \"\$(basename "\$f")\""; done
click 431 44                                   # 打开..
xdotool type --delay 10 "$work/in"; xdotool key Return; sleep 0.8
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
kill "\$program"
DRIVE
chmod +x "$work/drive.sh"
xvfb-run -a -s "-screen 0 900x560x24" "$work/drive.sh"
echo "converted: $(ls "$work/out" | tr '\n' ' ')"
echo "screenshots in $shots"
