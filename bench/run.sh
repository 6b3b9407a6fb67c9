#!/usr/bin/env bash
# Builds Sorvane in Release and prints the benchmark table (wall time, peak
# memory, events/s, MB/s, ratio to a plain copy of the same file).
#
#   bash bench/run.sh [--runs N] [--no-peers] [--only song,big,...,batch]
# Environment: SORVANE_BENCH_BUILD (default: build-bench beside bench/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SORVANE_BENCH_BUILD:-$root/build-bench}"
# -g only adds symbols (for the profiles); the code is the Release code.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DSORVANE_BUILD_GUI=OFF -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
version="$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
mkdir -p "$root/bench/.cache/results"
# Each table is also kept, to compare before and after a change.
log="$root/bench/.cache/results/$(date -u +%Y%m%d-%H%M%S)-$version.txt"
{
  echo "Sorvane benchmark: $version, $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
       "load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
  /usr/bin/python3 "$root/bench/run.py" "$build" "$@"
} | tee "$log"
