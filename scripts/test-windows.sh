#!/usr/bin/env bash
# Cross-builds Sorvane for Windows with its test suites and runs them under
# wine through ctest, runs the installer and its uninstaller silently under
# wine, then drives the window under wine on a virtual display:
#   bash scripts/test-windows.sh [BUILD_DIR]       (default: build-win64)
# Suites that need POSIX (fork and exec, tmpfs, rlimits, FIFOs) are left out
# of a Windows build; tests/CMakeLists.txt says which and why.
# SORVANE_WIN_WINDOW=0 leaves out the driven window (scripts/windows-screenshot.sh),
# whose keystrokes wait on fixed delays: scripts/test.sh runs the rest.
set -euo pipefail
# Every wine started from here, the installer's and the window's too, without
# address randomising: see cmake/wine-emulator.sh for why.
if [ -z "${SORVANE_NO_RANDOMISING:-}" ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  SORVANE_NO_RANDOMISING=1 exec setarch "$(uname -m)" -R bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
build=${1:-build-win64}
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))

SORVANE_WIN_TESTS=ON bash scripts/build-windows.sh "$build"
# The window's suite makes real windows, for which wine needs a display.
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x900x24 -nolisten tcp 2>/dev/null & echo "PID $!")
  read -r _ xvfb <&3
  read -r display <&3
  trap 'kill "$xvfb" 2>/dev/null || true' EXIT
  # A wine server that finding the tests left running keeps a desktop without one.
  WINEPREFIX="$(realpath "$build")/wineprefix" wineserver -k 2>/dev/null || true
  export DISPLAY=":$display"
fi
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 120

# The installer, silently under wine, against the Linux program's bytes
# (SORVANE_LINUX_CONVERT, or a Linux build of the command line made here).
linux_convert=${SORVANE_LINUX_CONVERT:-build/cli/sorvane-convert}
if [ ! -x "$linux_convert" ]; then
  cmake -S . -B build-linux-convert -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_GUI=OFF \
    -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build build-linux-convert -j "$jobs" --target sorvane-convert >/dev/null
  linux_convert=build-linux-convert/cli/sorvane-convert
fi
bash tests/windows/installer_test.sh "$build" "$linux_convert"

[ "${SORVANE_WIN_WINDOW:-1}" = 0 ] && exit 0
for p in xvfb xdotool imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  # shellcheck disable=SC2086  # one word per package
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
bash scripts/windows-screenshot.sh "$build" "$build/shots" 100
