#!/usr/bin/env bash
# The Windows installer under wine, silently, in a fresh wine prefix, as a
# user without administrator rights would run it:
#   bash installer_test.sh WIN_BUILD_DIR LINUX_SORVANE_CONVERT
# It installs for the user alone, with the Start-menu shortcut and the "Open
# with" keys, leaving each extension's default and other programs' entries
# alone; the installed sorvane-convert.exe writes the bytes the Linux program
# writes; the uninstaller removes every file and key the installer added and
# nothing else.
set -euo pipefail
build=$(realpath "$1")
linux_convert=$(realpath "$2")
setup=$(ls "$build"/dist/sorvane-*-win64-setup.exe)
examples=$(realpath "$(dirname "$0")/../../examples")

export WINEPREFIX="$build/installer-prefix"
export WINEDEBUG=-all
# No Mono or Gecko to offer, and no Linux menu entries made from the shortcut.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w

failed=0
fail() { echo "FAIL: $*"; failed=1; }
user_dir=$(ls -d "$WINEPREFIX"/drive_c/users/*/ | grep -v /Public/ | head -n 1)
instdir="${user_dir}AppData/Local/Programs/Sorvane"
shortcut="${user_dir}AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Sorvane转换器.lnk"
classes='HKCU\Software\Classes'

# What is on the C: drive and in the user's registry (keys and values,
# flushed to user.reg when the wine server ends), without wine's scratch.
snapshot() {
  wineserver -w
  (cd "$WINEPREFIX/drive_c" && find . -path './users/*/Temp' -prune -o -print | sort)
  grep -v '^#time=' "$WINEPREFIX/user.reg" | sed -n '/^\[/{s/\] [0-9]*$/]/;p};/^"/p;/^@=/p' | sort
}
query() { wine reg query "$@" >/dev/null 2>&1; }
# The default program for .mid, as the user's classes and the machine's set it
# (wine's reg reads HKCR as the machine's alone).
mid_default() {
  local key
  for key in "$classes\\.mid" 'HKLM\Software\Classes\.mid'; do
    wine reg query "$key" /ve 2>/dev/null | tr -d '\r' | grep REG_ || true
  done
}

# Another program offered for .mid before: it must stay offered.
wine reg add "$classes\\.mid\\OpenWithProgids" /v Other.Player /t REG_SZ /d "" /f >/dev/null 2>&1
mid_default_before=$(mid_default)
before=$(snapshot)

wine "$setup" /S
wineserver -w
for f in sorvane.exe sorvane-convert.exe uninstall.exe README.txt LICENSE.txt NOTICES.txt; do
  [ -f "$instdir/$f" ] || fail "not installed: $f"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
for ext in .mid .midi .kar .rmi; do
  query "$classes\\$ext\\OpenWithProgids" /v Sorvane.MidiFile || fail "no Open-with entry for $ext"
  query "$classes\\Applications\\sorvane.exe\\SupportedTypes" /v "$ext" || fail "$ext is not among the supported types"
done
command=$(wine reg query "$classes\\Sorvane.MidiFile\\shell\\open\\command" /ve 2>/dev/null | tr -d '\r' || true)
[[ $command == *'Programs\Sorvane\sorvane.exe" "%1"'* ]] || fail "the open command is: $command"
query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Sorvane' /v QuietUninstallString ||
  fail "no entry among the installed programs"
[ "$(mid_default)" = "$mid_default_before" ] || fail "the installer took over the default for .mid"
query "$classes\\.mid\\OpenWithProgids" /v Other.Player || fail "the installer removed another program's entry"

# The installed command line on the examples, against the Linux program.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$examples"/*.mid "$work/"
(cd "$work" && "$linux_convert" -q -o linux ./*.mid >/dev/null 2>&1) || true
(cd "$work" && wine "$instdir/sorvane-convert.exe" -q -o windows ./*.mid >/dev/null 2>&1) || true
[ -n "$(ls "$work/linux")" ] || fail "the Linux program converted nothing"
diff -r "$work/linux" "$work/windows" >/dev/null || fail "the installed sorvane-convert.exe wrote other bytes than Linux"

# A file of the user's own in the program's folder survives the uninstaller;
# everything else the installer made goes.
echo mine >"$instdir/my notes.txt"
wine "$instdir/uninstall.exe" /S
wineserver -w
left=$(cd "$instdir" 2>/dev/null && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./my notes.txt " ] || fail "left in the program's folder: '$left'"
# The user's file kept the folder, and so its parent; without it both go.
rm -f "$instdir/my notes.txt"
rmdir "$instdir" "$(dirname "$instdir")"
after=$(snapshot)
changed=$(diff <(echo "$before") <(echo "$after") || true)
[ -z "$changed" ] || fail "the uninstaller left these (> added, < removed):
$changed"
[ "$failed" = 0 ] && echo "installed, checked and uninstalled under wine: $(basename "$setup")"
exit $failed
