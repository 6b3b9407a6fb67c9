#!/usr/bin/env bash
# Builds Sorvane and does its main job: converts the example songs into out/ and
# prints each file's result.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target sorvane-convert
./build/cli/sorvane-convert -o out examples || true
