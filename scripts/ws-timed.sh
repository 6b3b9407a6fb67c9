#!/usr/bin/env bash
# Drives sorvane.exe under wine on a virtual X display and takes screenshots:
#   bash scripts/windows-screenshot.sh [BUILD_DIR] [SHOT_DIR] [SCALE%]
# (defaults: build-win64, BUILD_DIR/shots, 100). It opens the window with
# three example songs and a Chinese-named one (as "Open with" does), chooses
# an output folder in the folder chooser with the keyboard, presses 转换 and
# checks that the converted files are those of sorvane-convert.exe, byte for
# byte. Then it closes the window during a run of a hundred songs and checks
# that the program ends, leaving complete files only. Screenshots: SHOT_DIR/win32-SCALE-selected.png, -message.png, -run.png,
# -about.png.
# Needs the build of scripts/build-windows.sh, Xvfb, xdotool and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-win64}")
shots=$(realpath -m "${2:-$build/shots}")
scale=${3:-100}
mkdir -p "$shots"

export LANG=C.UTF-8 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
# Chinese in every font the dialogs and wine's own controls ask for.
for font in "宋体" "SimSun" "NSimSun" "Microsoft YaHei" "Tahoma" "MS Shell Dlg" "MS Shell Dlg 2"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d "WenQuanYi Micro Hei" /f >/dev/null
done
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d $(( 96 * scale / 100 )) /f >/dev/null
echo T $(date +%s.%N) 26 >&2
wineserver -w

work=$(mktemp -d)
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/songs" "$work/out" "$work/expected"
cp examples/lantern_waltz.mid examples/little_bell.mid examples/not_a_song.mid "$work/songs/"
cp examples/morning_on_the_river.mid "$work/songs/江上的早晨.mid"
winpath() { printf 'Z:%s' "${1//\//\\}"; }

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x900x24 -nolisten tcp 2>/dev/null & echo "PID $!")
read -r _ xvfb <&3
read -r display <&3
export DISPLAY=":$display"

desktop=$(( 640 * scale / 100 ))x$(( 420 * scale / 100 ))
shot() { sleep "${2:-1.5}"; import -window root -crop "$desktop+0+0" +repage "$shots/win32-$scale-$1.png"; }
wine explorer /desktop=sorvane,"$desktop" "$build/sorvane.exe" \
echo T $(date +%s.%N) 48 >&2
  "$(winpath "$work/songs/lantern_waltz.mid")" "$(winpath "$work/songs/little_bell.mid")" \
  "$(winpath "$work/songs/not_a_song.mid")" "$(winpath "$work/songs/江上的早晨.mid")" &
for _ in $(seq 50); do xdotool search --name "sorvane" >/dev/null 2>&1 && break; sleep 0.2; done
echo T $(date +%s.%N) 51 >&2
shot selected 3
echo T $(date +%s.%N) 52 >&2

# Tab order: 转换, 退出, 打开.., 保存.., the list. 保存.. opens the folder chooser.
xdotool key Tab Tab Tab space
echo T $(date +%s.%N) 55 >&2
sleep 2
echo T $(date +%s.%N) 56 >&2
xdotool type --delay 20 "$(winpath "$work/out")"
echo T $(date +%s.%N) 57 >&2
xdotool key Return
echo T $(date +%s.%N) 58 >&2
sleep 1.5
echo T $(date +%s.%N) 59 >&2
xdotool key Tab Tab space    # on to 转换 past the list, and press it
echo T $(date +%s.%N) 60 >&2
shot message 3
echo T $(date +%s.%N) 61 >&2
xdotool key Return           # the closing message
echo T $(date +%s.%N) 62 >&2
shot run 1
echo T $(date +%s.%N) 63 >&2
# The About box from the right-click menu.
xdotool mousemove $(( 320 * scale / 100 )) $(( 120 * scale / 100 )) click 3
echo T $(date +%s.%N) 65 >&2
sleep 0.7
echo T $(date +%s.%N) 66 >&2
xdotool key Down Return
echo T $(date +%s.%N) 67 >&2
shot about 1.5
echo T $(date +%s.%N) 68 >&2
xdotool key Escape Escape
echo T $(date +%s.%N) 69 >&2
sleep 1
echo T $(date +%s.%N) 70 >&2

wine "$build/sorvane-convert.exe" -o "$(winpath "$work/expected")" "$(winpath "$work/songs")" >/dev/null || true
echo T $(date +%s.%N) 72 >&2
status=0
for f in "$work/expected"/*.mid; do
  if ! cmp -s "$f" "$work/out/$(basename "$f")"; then echo "differs or missing: $(basename "$f")"; status=1; fi
done
[ "$(ls "$work/out" | wc -l)" -eq "$(ls "$work/expected" | wc -l)" ] || { echo "different number of files"; status=1; }
echo "window's output as sorvane-convert's: $(ls "$work/out" | tr '\n' ' ')"

# Closing the window during a run: a hundred songs of 0.9 MB on one core, and
# Esc shortly after 转换. The window must go at once and the program end soon
# after, leaving only complete files (no temporary ones).
mkdir -p "$work/many" "$work/stopped" "$work/reference"
python3 - "$work/many" <<'PY'
echo T $(date +%s.%N) 84 >&2
import struct, sys
def vlq(n):
    out = [n & 0x7F]
    while n > 0x7F:
        n >>= 7
        out.append(0x80 | (n & 0x7F))
    return bytes(reversed(out))
def track(channel, count):
    body = b"".join(vlq(1) + bytes([0x90 | channel, 60 + i % 12, 64]) for i in range(count)) + b"\x00\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + body
song = b"MThd" + struct.pack(">IHHH", 6, 1, 3, 96) + b"".join(track(c, 75000) for c in range(3))
for i in range(100):
    open(f"{sys.argv[1]}/song{i:03d}.mid", "wb").write(song)
PY
wine "$build/sorvane-convert.exe" -o "$(winpath "$work/reference")" "$(winpath "$work/many/song000.mid")" >/dev/null
echo T $(date +%s.%N) 99 >&2
songs=(); for f in "$work/many"/*.mid; do songs+=("$(winpath "$f")"); done
taskset -c 0 wine explorer /desktop=sorvane-stop,"$desktop" "$build/sorvane.exe" "${songs[@]}" &
echo T $(date +%s.%N) 101 >&2
sleep 5
echo T $(date +%s.%N) 102 >&2
xdotool key Tab Tab Tab space
echo T $(date +%s.%N) 103 >&2
sleep 2
echo T $(date +%s.%N) 104 >&2
xdotool type --delay 20 "$(winpath "$work/stopped")"
echo T $(date +%s.%N) 105 >&2
xdotool key Return
echo T $(date +%s.%N) 106 >&2
sleep 1.5
echo T $(date +%s.%N) 107 >&2
xdotool key Tab Tab space
echo T $(date +%s.%N) 108 >&2
sleep 0.3
echo T $(date +%s.%N) 109 >&2
xdotool key Escape
echo T $(date +%s.%N) 110 >&2
started=$(date +%s%N)
for _ in $(seq 150); do pgrep -x sorvane.exe >/dev/null || break; sleep 0.1; done
echo T $(date +%s.%N) 112 >&2
if pgrep -x sorvane.exe >/dev/null; then echo "the window closed during a run did not end"; status=1; fi
echo "closed during a run: ended after $(( ($(date +%s%N) - started) / 1000000 )) ms with $(ls "$work/stopped" | wc -l) of 100 files"
leftovers=$(find "$work/stopped" -type f ! -name '*.mid')
[ -z "$leftovers" ] || { echo "left behind: $leftovers"; status=1; }
for f in "$work/stopped"/*.mid; do
  [ -e "$f" ] || continue
  cmp -s "$f" "$work/reference/song000.mid" || { echo "incomplete: $f"; status=1; }
done
echo "screenshots in $shots"
exit $status
