#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes the conversion for a given time.
#
#   tests/fuzz/run.sh [SECONDS] [WORKERS] [TARGET...]
#
# SECONDS (default 300) is the wall time for each target, WORKERS (default: half
# the cores) the parallel fuzzing processes per target; TARGET is bytes (the
# in-memory conversion) and/or file (a temporary file into an output folder), both
# by default, run one after the other. The corpus grows in $BUILD/corpus-TARGET
# (seeded from tests/fuzz/corpus, which is left unchanged); crashes, hangs and
# leaks land in $BUILD/artifacts-TARGET. BUILD defaults to build-fuzz, SOURCE (the
# tree to build) to this repository. Exit status 1 when anything was found.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-300}
workers=${2:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(bytes file)
build=${BUILD:-$root/build-fuzz}
source=${SOURCE:-$root}

cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DSORVANE_FUZZ=ON -DSORVANE_BUILD_GUI=OFF -DSORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target $(printf 'sorvane_fuzz_%s ' "${targets[@]}")

found=0
for target in "${targets[@]}"; do
  corpus=$build/corpus-$target
  artifacts=$build/artifacts-$target
  mkdir -p "$corpus" "$artifacts"
  log=$build/fuzz-$target.log
  echo "== fuzzing '$target' for ${seconds}s with $workers workers (log: $log)"
  start=$(date +%s)
  # Fork mode merges what the workers find into one corpus and reports overall figures;
  # findings are saved and the run goes on, so one run collects all of them.
  scratch=$build/scratch-$target  # the file target's work folders
  ( cd "$build" && SORVANE_FUZZ_TMP=$scratch ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
      "$build/tests/fuzz/sorvane_fuzz_$target" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 \
      -ignore_ooms=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -dict="$here/smf.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$corpus" "$here/corpus" ) >"$log" 2>&1 || true
  rm -rf "$scratch"
  end=$(date +%s)
  echo "ran $(( end - start ))s; last status line:"
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -E 'stat::number_of_executed_units|INFO: exiting' "$log" | tail -n 3 || true
  if compgen -G "$artifacts/*" >/dev/null; then
    echo "$(ls "$artifacts" | wc -l) findings in $artifacts, for instance:"
    ls -S "$artifacts" | tail -n 5
    found=1
  else
    echo "no crashes, hangs, leaks or out-of-memory inputs"
  fi
done
exit $found
