#!/usr/bin/env bash
# Drives sorvane.exe under wine on a virtual X display and takes screenshots:
#   bash scripts/windows-screenshot.sh [BUILD_DIR] [SHOT_DIR] [SCALE%]
# (defaults: build-win64, BUILD_DIR/shots, 100). It opens the window with
# three example songs and a Chinese-named one (as "Open with" does), chooses
# an output folder in the folder chooser with the keyboard, presses 转换 and
# checks that the converted files are those of sorvane-convert.exe, byte for
# byte, shows a row's tool tip and the About box. It opens the Open chooser
# with its filters dropped down and takes songs from another folder typed
# in as full paths; it gives the program 101 songs (the message stands over
# the window); and it runs a hundred songs of 24 MB on all processors and on
# one, where tests/windows/window_probe.exe checks that 转换, 打开.. and
# 保存.. are disabled and that the list's columns fit it at every moment,
# measures how long the window takes to answer during
# the run against an idle one, and closes it: the program must end within a
# moment, leaving complete files only. At 200% the screen is 1280 × 800.
# Screenshots: SHOT_DIR/win32-SCALE-*.png.
# Needs the build of SORVANE_WIN_TESTS=ON scripts/build-windows.sh, Xvfb,
# xdotool and ImageMagick.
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
[ "$scale" -ge 200 ] && desktop=1280x800
probe() { wine "$build/tests/windows/window_probe.exe" "$@" | tr -d '\r'; }
at() { echo $(( $1 * scale / 100 )) $(( $2 * scale / 100 )); }  # a point of the 100% layout
shot() { sleep "${2:-1.5}"; import -window root -crop "$desktop+0+0" +repage "$shots/win32-$scale-$1.png"; }
wine explorer /desktop=sorvane,"$desktop" "$build/sorvane.exe" \
  "$(winpath "$work/songs/lantern_waltz.mid")" "$(winpath "$work/songs/little_bell.mid")" \
  "$(winpath "$work/songs/not_a_song.mid")" "$(winpath "$work/songs/江上的早晨.mid")" &
for _ in $(seq 50); do xdotool search --name "sorvane" >/dev/null 2>&1 && break; sleep 0.2; done
shot selected 3

# Tab order: 转换, 退出, 打开.., 保存.., the list. 保存.. opens the folder chooser.
xdotool key Tab Tab Tab space
shot folder-chooser 2
xdotool type --delay 20 "$(winpath "$work/out")"
xdotool key Return
sleep 1.5
xdotool key Tab Tab space    # on to 转换 past the list, and press it
shot message 3
xdotool key Return           # the closing message
shot run 1
# A row's tool tip: the song that is none, with its reason (Windows shows
# it; wine 8's list view asks for no info tips).
xdotool mousemove $(at 150 258); sleep 0.3; xdotool mousemove $(at 152 259)
shot tooltip 2.5
# The About box from the right-click menu.
xdotool mousemove $(( 320 * scale / 100 )) $(( 120 * scale / 100 )) click 3
sleep 0.7
xdotool key Down Return
shot about 1.5
xdotool key Escape Escape
sleep 1

wine "$build/sorvane-convert.exe" -o "$(winpath "$work/expected")" "$(winpath "$work/songs")" >/dev/null || true
status=0
for f in "$work/expected"/*.mid; do
  if ! cmp -s "$f" "$work/out/$(basename "$f")"; then echo "differs or missing: $(basename "$f")"; status=1; fi
done
[ "$(ls "$work/out" | wc -l)" -eq "$(ls "$work/expected" | wc -l)" ] || { echo "different number of files"; status=1; }
echo "window's output as sorvane-convert's: $(ls "$work/out" | tr '\n' ' ')"

# Songs from another folder typed into the Open chooser as full paths, after
# a look at its filters (wine gives the folder shown, then each full path).
mkdir -p "$work/other" "$work/typed"
cp examples/little_bell.mid "$work/other/far_bell.mid"
cp examples/lantern_waltz.mid "$work/other/lantern.mid"
wine explorer /desktop=sorvane-open,"$desktop" "$build/sorvane.exe" &
sleep 3
xdotool key Tab Tab space    # 打开..
shot open-chooser 2
xdotool key Tab alt+Down
shot open-filters 1
xdotool key Escape shift+Tab
xdotool type --delay 20 "\"$(winpath "$work/other/far_bell.mid")\" \"$(winpath "$work/other/lantern.mid")\""
xdotool key Return
shot typed-path 1.5
xdotool key Tab space        # 保存..
sleep 2
xdotool type --delay 20 "$(winpath "$work/typed")"
xdotool key Return
sleep 1.5
xdotool key Tab Tab space    # 转换
sleep 2
xdotool key Return           # the closing message
sleep 0.5
cmp -s "$work/typed/far_bell.mid" "$work/expected/little_bell.mid" &&
  cmp -s "$work/typed/lantern.mid" "$work/expected/lantern_waltz.mid" ||
  { echo "the songs typed as full paths were not converted"; status=1; }
probe sorvane-open close >/dev/null || true
wineserver -w

# More than a hundred songs given: the message stands over the window.
mkdir -p "$work/101"
for i in $(seq -w 0 100); do ln "$work/songs/little_bell.mid" "$work/101/bell$i.mid"; done
given=(); for f in "$work/101"/*.mid; do given+=("$(winpath "$f")"); done
wine explorer /desktop=sorvane-101,"$desktop" "$build/sorvane.exe" "${given[@]}" &
shot too-many 4
xdotool key Return
probe sorvane-101 close >/dev/null || true
wineserver -w

# A hundred songs of 24 MB, so that the run lasts past the measurements. During a run 转换, 打开.. and 保存.. are disabled;
# the window answers about as soon as an idle one; closed, the program ends
# at once (the songs under way get 0.3 s) and leaves complete files only.
mkdir -p "$work/many" "$work/reference"
python3 - "$work/many/song000.mid" <<'PY'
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
open(sys.argv[1], "wb").write(b"MThd" + struct.pack(">IHHH", 6, 1, 3, 96) + b"".join(track(c, 2000000) for c in range(3)))
PY
for i in $(seq -w 1 99); do ln "$work/many/song000.mid" "$work/many/song0$i.mid"; done
wine "$build/sorvane-convert.exe" -o "$(winpath "$work/reference")" "$(winpath "$work/many/song000.mid")" >/dev/null
songs=(); for f in "$work/many"/*.mid; do songs+=("$(winpath "$f")"); done
milliseconds() { sed -n "s/.*$1 \([0-9.]*\) ms.*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }

run_and_close() {  # NAME [CPUS]
  local name=$1 cpus=${2:-} pinned=() idle busy idleClose busyClose
  [ -n "$cpus" ] && pinned=(taskset -c "$cpus")
  rm -rf "$work/stopped"; mkdir -p "$work/stopped"
  "${pinned[@]}" wine explorer /desktop=sorvane-"$name","$desktop" "$build/sorvane.exe" "${songs[@]}" &
  sleep 5
  xdotool key Tab Tab Tab space
  sleep 2
  xdotool type --delay 20 "$(winpath "$work/stopped")"
  xdotool key Return
  sleep 1.5
  idle=$(probe sorvane-"$name" answer 2000)
  xdotool key Tab Tab space    # 转换
  sleep 0.3
  buttons=$(probe sorvane-"$name" buttons)
  [ "$buttons" = "0 0 0" ] || { echo "$name: during a run 转换 打开.. 保存.. are $buttons, not 0 0 0"; status=1; }
  columns=$(probe sorvane-"$name" columns 800)
  case "$columns" in *" in 0 and a sideways scroll bar in 0 of"*) ;;
    *) echo "$name: during a run the $columns"; status=1 ;; esac
  busy=$(probe sorvane-"$name" answer 800)
  import -window root -crop "$desktop+0+0" +repage "$shots/win32-$scale-run-$name.png"
  busyClose=$(probe sorvane-"$name" close) || { echo "$name: the window closed during a run did not end"; status=1; }
  wineserver -w
  "${pinned[@]}" wine explorer /desktop=sorvane-"$name",$desktop "$build/sorvane.exe" "${songs[@]}" &
  sleep 4
  idleClose=$(probe sorvane-"$name" close) || true
  wineserver -w
  echo "$name: $columns"
  echo "$name: answer idle: $idle"
  echo "$name: answer during a run: $busy"
  echo "$name: answer during a run / idle: median $(ratio "$(echo "$busy" | milliseconds median)" "$(echo "$idle" | milliseconds median)"), max $(ratio "$(echo "$busy" | milliseconds max)" "$(echo "$idle" | milliseconds max)")"
  [ "$(ls "$work/stopped" | wc -l)" -lt 100 ] || echo "$name: the run had ended before the close: no stop measured"
  echo "$name: closed during a run: $busyClose with $(ls "$work/stopped" | wc -l) of 100 files; idle: $idleClose; ratio $(ratio "$(echo "$busyClose" | sed -n 's/.*after \([0-9]*\) ms.*/\1/p')" "$(echo "$idleClose" | sed -n 's/.*after \([0-9]*\) ms.*/\1/p')")"
  leftovers=$(find "$work/stopped" -type f ! -name '*.mid')
  [ -z "$leftovers" ] || { echo "$name: left behind: $leftovers"; status=1; }
  for f in "$work/stopped"/*.mid; do
    [ -e "$f" ] || continue
    cmp -s "$f" "$work/reference/song000.mid" || { echo "$name: incomplete: $f"; status=1; }
  done
}
run_and_close all-processors
run_and_close one-processor 0
echo "screenshots in $shots"
exit $status
