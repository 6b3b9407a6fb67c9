#!/usr/bin/env bash
# Where the converter's time goes, by function: callgrind (counts instructions,
# steady on a noisy machine) and, where the kernel allows it, perf sampling.
# Profiles sorvane-convert itself, on one thread (-j 1: what the merge costs on
# one core) and, with perf, also on the default threads.
#
#   bash bench/profile.sh [INPUT...]     (default: 16x250k manytracks collection)
# INPUT is a name of a file in bench/.cache/ without .mid, or "collection" for
# one artist's folder of the benchmark's collection (-r).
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
cli="$build/cli/sorvane-convert"
# Function names without their argument lists, which are longer than the figures.
short() { sed -E "s/\(anonymous namespace\)/(anon)/g" | sed -E 's/\(([^()]|\([^()]*\))*\)//g; s/ \[[^]]*\]$//' | cut -c1-150; }
[ $# -gt 0 ] || set -- 16x250k manytracks collection
for input in "$@"; do
  if [ "$input" = collection ]; then
    what=(-r "$cache/collection/artist 0")
  else
    what=("$cache/$input.mid")
  fi
  echo "=== $input: $(du -sh --apparent-size "${what[@]: -1}" | cut -f1), $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')"
  if command -v valgrind >/dev/null; then
    out="$profiles/callgrind.$input.out"
    rm -rf "$profiles/out"
    valgrind --tool=callgrind --callgrind-out-file="$out" "$cli" -o "$profiles/out" -j 1 "${what[@]}" \
      >/dev/null 2>"$profiles/callgrind.$input.log"
    grep -m1 'Collected' "$profiles/callgrind.$input.log" || true
    echo "--- callgrind -j 1, instructions by function (self; code inlined from a header is shown under that header)"
    callgrind_annotate --auto=no --inclusive=no "$out" 2>/dev/null | sed -n '/file:function/,$p' | sed -n '3,18p' | short
  fi
  if command -v perf >/dev/null && perf record -q -e cpu-clock -o /dev/null -- true >/dev/null 2>&1; then
    for jobs in 1 default; do
      data="$profiles/perf.$input.$jobs.data"
      rm -rf "$profiles/out"
      args=()
      [ "$jobs" = default ] || args=(-j "$jobs")
      perf record -q -e cpu-clock -F 20000 -o "$data" -- "$cli" -o "$profiles/out" "${args[@]}" "${what[@]}" \
        >/dev/null 2>&1
      echo "--- perf -j $jobs (cpu-clock samples of all threads), by function"
      perf report -i "$data" --stdio --no-children --sort symbol 2>/dev/null | grep -v '^#' | grep -v '^$' |
        head -n 12 | sed -E 's/ +$//' | short
    done
  fi
  rm -rf "$profiles/out"
done
