#!/usr/bin/env bash
# Builds Sorvane in Release and prints the benchmark tables: two shapes of
# 4 M events at -j 1, -j 2 and the default beside the floor (a plain copy of the
# file), a collection of 20,000 songs beside cp -r (all cores, two cores), and
# peak memory at -j 15 on 15 files of 32 MB. A few minutes; the first run also
# generates the inputs (about 1.3 GB in bench/.cache/).
#
#   bash bench/run.sh [--runs N] [--collection-runs N] [--only 16x250k,manytracks,collection,memory]
#                     [--extra] [--no-instructions]
# Environment: SORVANE_BENCH_BUILD (default: build-bench beside bench/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SORVANE_BENCH_BUILD:-$root/build-bench}"
# -g only adds symbols (for the profiles); the code is the Release code.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DSORVANE_BUILD_GUI=OFF -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 6 >/dev/null
version="$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
mkdir -p "$root/bench/.cache/results"
# Each table is also kept, to compare before and after a change.
log="$root/bench/.cache/results/$(date -u +%Y%m%d-%H%M%S)-$version.txt"
{
  echo "Sorvane benchmark: $version, $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
       "load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
  /usr/bin/python3 "$root/bench/run.py" "$build" "$@"
} | tee "$log"
