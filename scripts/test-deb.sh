#!/usr/bin/env bash
# The Debian package as a maintainer and a user meet it (as root, like CI):
#   bash scripts/test-deb.sh [BUILD_DIR]              (default: build-deb)
# builds it twice with scripts/build-deb.sh (dpkg-buildpackage in a clean copy,
# lintian --pedantic) in two folders and wants byte-identical packages;
# validates the AppStream metainfo; installs it with apt, starts the window
# from the installed path and checks what the desktop sees; removes it and
# wants nothing of it left.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-deb}")
[ "$(id -u)" -eq 0 ] || { echo "run as root: it installs and removes the package" >&2; exit 1; }
if dpkg-query -W -f='${Status}' sorvane 2>/dev/null | grep -q "ok installed"; then
  echo "sorvane is installed already; remove it first (apt remove sorvane)" >&2; exit 1
fi
failed=0
fail() { echo "FAIL: $*"; failed=1; }

bash scripts/build-deb.sh "$build/first" >/dev/null
bash scripts/build-deb.sh "$build/second/in/a/deeper/folder" >/dev/null
deb=$(ls "$build"/first/sorvane_*.deb)
other=$(ls "$build"/second/in/a/deeper/folder/sorvane_*.deb)
cmp -s "$deb" "$other" || fail "two builds in different folders gave different packages"
echo "built twice, identical: $(basename "$deb")"

# The hardening that dpkg-buildflags asks for, in both programs.
stage="$build/first/source/sorvane-$(dpkg-parsechangelog -S Version | sed 's/-[^-]*$//')/debian/sorvane"
# (Read into variables first: grep -q ending a pipe early would fail it.)
for program in sorvane sorvane-convert; do
  elf=$stage/usr/bin/$program
  dynamic=$(readelf -d "$elf"); segments=$(readelf -lW "$elf"); header=$(readelf -h "$elf")
  imports=$(readelf -sW --dyn-syms "$elf")
  grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "$program: no BIND_NOW"
  grep -q GNU_RELRO <<<"$segments" || fail "$program: no RELRO"
  grep -q 'DYN (' <<<"$header" || fail "$program: not a PIE"
  grep -q __stack_chk_fail <<<"$imports" || fail "$program: no stack protector"
done
imports=$(readelf -sW --dyn-syms "$stage/usr/bin/sorvane-convert")
grep -q '__[a-z0-9_]*_chk@' <<<"$imports" || fail "sorvane-convert: no fortified function"

export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=300 -y -qq --no-install-recommends)
"${apt[@]}" install "$deb" >/dev/null
files=$(dpkg-query -L sorvane)

appstreamcli validate --no-net /usr/share/metainfo/io.github.sorvane.Sorvane.metainfo.xml >/dev/null ||
  fail "appstreamcli rejects the installed metainfo"
man -w sorvane >/dev/null 2>&1 || fail "man finds no page for sorvane"
man -w sorvane-convert >/dev/null 2>&1 || fail "man finds no page for sorvane-convert"
grep -qx '50:audio/x-rmid:\*.rmi' /usr/share/mime/globs2 || fail "the MIME database lacks *.rmi"
[ "$(grep -c ':audio/midi:\*\.mid$' /usr/share/mime/globs2)" = 1 ] || fail "*.mid is not listed once"
for type in audio/midi audio/x-rmid; do
  [[ $(grep "^$type=" /usr/share/applications/mimeinfo.cache) == *io.github.sorvane.Sorvane.desktop* ]] ||
    fail "the desktop does not offer the converter for $type"
done
for size in 16 32 48 256; do
  [ -f /usr/share/icons/hicolor/${size}x${size}/apps/sorvane.png ] || fail "no $size px icon"
done
# bash-completion loads the completion on demand, by the command's name.
loaded=$(bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader sorvane-convert;
                 complete -p sorvane-convert' 2>/dev/null || true)
[[ $loaded == *_sorvane_convert* ]] ||
  fail "bash-completion does not find the completion"
[[ $(/usr/bin/sorvane-convert --version) == *$'\nLicense MIT: '* ]] || fail "sorvane-convert --version names no licence"
# The packaged command uses the system's C++ runtime, which security updates reach.
objdump -p /usr/bin/sorvane-convert | grep -q 'NEEDED *libstdc++' ||
  fail "sorvane-convert has the C++ runtime linked in"

# The window from the installed path, on Qt's offscreen platform, as an
# unprivileged user: it must still be up after two seconds, and end on SIGTERM.
window_home=$(mktemp -d)
chmod 755 "$window_home"
chown nobody "$window_home"
setpriv --reuid=nobody --regid=nogroup --clear-groups env -i HOME="$window_home" \
  XDG_RUNTIME_DIR="$window_home" QT_QPA_PLATFORM=offscreen /usr/bin/sorvane examples/little_bell.mid \
  >"$window_home/log" 2>&1 &
window=$!
sleep 2
if kill -0 "$window" 2>/dev/null; then
  kill -TERM "$window"
  status=0; wait "$window" || status=$?
  [ "$status" = 143 ] || fail "the installed window ended with $status on SIGTERM"
else
  status=0; wait "$window" || status=$?
  fail "the installed window did not stay up (status $status): $(cat "$window_home/log")"
fi
rm -rf "$window_home"

"${apt[@]}" purge sorvane >/dev/null
while IFS= read -r path; do
  [ -e "$path" ] && [ ! -d "$path" ] && fail "left after removal: $path"
done <<<"$files"
grep -q 'audio/x-rmid' /usr/share/mime/globs2 && fail "the MIME database still has audio/x-rmid"
grep -q 'io.github.sorvane.Sorvane' /usr/share/applications/mimeinfo.cache && fail "the desktop still offers the converter"
dpkg-query -W sorvane >/dev/null 2>&1 && [ -n "$(dpkg-query -W -f='${Status}' sorvane | grep -v not-installed)" ] &&
  fail "dpkg still knows sorvane"
[ "$failed" = 0 ] && echo "installed, checked and removed: $(basename "$deb")"
exit $failed
