#!/usr/bin/env bash
# Builds Sorvane in Release and prints the benchmark tables, outputs on tmpfs
# (/dev/shm) unless a row says "on the disk": single files of 16 to 65,535
# tracks (two of them also in a shape that runs on running status) pinned to one
# core beside the floor (a plain copy of the file) and at -j 1/2/4/8 and the
# default; 8,200 real songs from two Debian packages (fetched once with
# apt-get download) beside cp -r; tiny songs by name beside cp and by folder and
# list (1,000 to 100,000) with peak memory and time to the first line; peak
# memory at -j 15 on 15 files of 32 MB; the output bytes at every -j; and every
# goal as met or not. A few minutes; the first run also makes the inputs (about
# 1.4 GB in bench/.cache/).
#
#   bash bench/run.sh [--runs N] [--collection-runs N] [--only ROW,...] [--extra]
#                     [--no-instructions] [--core N] [--tmpfs DIR]
# Rows: 16x250k manytracks 16x250k-running manytracks-running 10ktracks
# 65535tracks real tiny tiny-memory memory bytes, and with --extra (or --only)
# song big onetrack collection flush.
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
