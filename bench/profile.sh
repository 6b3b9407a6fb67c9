#!/usr/bin/env bash
# Where the converter's time goes, by function: callgrind (counts instructions,
# steady on a noisy machine) and, where the kernel allows it, perf sampling.
# Profiles the engine through sorvane-bench-convert (convertFile, one file).
#
#   bash bench/profile.sh [INPUT...]     (default: 16x250k manytracks)
# Full outputs stay in bench/.cache/profile/ for callgrind_annotate / perf report.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SORVANE_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DSORVANE_BUILD_GUI=OFF -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 6 >/dev/null
/usr/bin/python3 "$root/bench/run.py" "$build" --generate-only
cache="$root/bench/.cache"
profiles="$cache/profile"
mkdir -p "$profiles"
driver="$build/bench/sorvane-bench-convert"
[ $# -gt 0 ] || set -- 16x250k manytracks
for input in "$@"; do
  file="$cache/$input.mid"
  echo "=== $input: $(stat -c %s "$file") bytes, $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')"
  if command -v valgrind >/dev/null; then
    out="$profiles/callgrind.$input.out"
    rm -rf "$profiles/out"
    valgrind --tool=callgrind --callgrind-out-file="$out" "$driver" "$profiles/out" "$file" 2>"$profiles/callgrind.$input.log"
    grep -m1 'Collected' "$profiles/callgrind.$input.log" || true
    echo "--- callgrind, instructions by function (self; code inlined from a header is shown under that header)"
    callgrind_annotate --auto=no --inclusive=no "$out" 2>/dev/null | sed -n '/file:function/,$p' | sed -n '3,20p'
    echo "--- callgrind, instructions by function (with callees)"
    callgrind_annotate --auto=no --inclusive=yes "$out" 2>/dev/null | sed -n '/file:function/,$p' | sed -n '3,$p' |
      grep -Ev 'below main|libc-start|ld-linux|convert_driver|^$' | head -n 10
  fi
  if command -v perf >/dev/null && perf record -q -e cpu-clock -o /dev/null -- true >/dev/null 2>&1; then
    data="$profiles/perf.$input.data"
    rm -rf "$profiles/out"
    perf record -q -e cpu-clock -F 20000 -o "$data" -- "$driver" "$profiles/out" "$file" >/dev/null 2>&1
    echo "--- perf (cpu-clock samples), by function"
    perf report -i "$data" --stdio --no-children --sort symbol 2>/dev/null | grep -v '^#' | grep -v '^$' | head -n 15
  fi
  rm -rf "$profiles/out"
done
