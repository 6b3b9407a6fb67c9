#!/usr/bin/env bash
# Builds the Debian package of Sorvane the Debian way and checks it:
#   bash scripts/build-deb.sh [BUILD_DIR]          (default: build-release)
# copies the sources into BUILD_DIR/source/sorvane-VERSION (a clean copy: no
# build folders, nothing git ignores), runs dpkg-buildpackage -us -uc -b there
# and gives BUILD_DIR/sorvane_VERSION_ARCH.deb; install it with
#   sudo apt install ./BUILD_DIR/sorvane_*.deb
# lintian --pedantic must find no error and no warning in it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-release}")
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}

# A copy of the sources as a tarball would hold them.
work="$build/source"
rm -rf "$work"
mkdir -p "$work/sorvane-$upstream"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$work/sorvane-$upstream"
else
  tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$work/sorvane-$upstream"
fi

jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
(cd "$work/sorvane-$upstream" &&
  DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || {
  tail -n 15 "$work/build.log"; echo "dpkg-buildpackage failed; the whole log: $work/build.log" >&2; exit 1; }

changes=$(ls "$work"/sorvane_"${version}"_*.changes)
rm -f "$build"/sorvane_*.deb "$build"/sorvane-dbgsym_*.deb
for deb in $(sed -n 's/^ [0-9a-f]\{64\} [0-9]* \(.*\.deb\)$/\1/p' "$changes"); do
  cp "$work/$deb" "$build/"
done
deb=$(ls "$build"/sorvane_"${version}"_*.deb)
dpkg-deb --field "$deb" Package Version Depends Recommends
if command -v lintian >/dev/null; then
  lintian --pedantic --fail-on error,warning --allow-root "$changes"
fi
echo "$deb"
