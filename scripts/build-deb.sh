#!/usr/bin/env bash
# Builds the Debian package of Sorvane in a Release build folder and checks it:
#   bash scripts/build-deb.sh [BUILD_DIR]          (default: build-release)
# gives BUILD_DIR/sorvane_VERSION-1_ARCH.deb; install it with
#   sudo apt install ./BUILD_DIR/sorvane_*.deb
# lintian (when installed) must find no error in it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_GUI=ON \
  -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))"
rm -f "$build"/sorvane_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/sorvane_*.deb)
dpkg-deb --field "$deb" Package Version Depends Recommends
if command -v lintian >/dev/null; then
  lintian --fail-on error --allow-root "$deb"
fi
echo "$deb"
