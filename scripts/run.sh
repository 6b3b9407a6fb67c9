#!/usr/bin/env bash
# Builds Sorvane, converts the example songs into a fresh folder under out/
# with the command line (printing each file's result), then starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)"

outdir="out/examples-$(date +%Y%m%d-%H%M%S)"
echo "Converting examples/ into $outdir:"
./build-release/cli/sorvane-convert -o "$outdir" examples || true

if [ -x build-release/frontend/qt/sorvane ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "Starting the window (build-release/frontend/qt/sorvane)"
    exec ./build-release/frontend/qt/sorvane
  else
    echo "No display here: start build-release/frontend/qt/sorvane on a desktop, or run it under xvfb-run."
  fi
fi
