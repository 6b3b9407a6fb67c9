#!/usr/bin/env bash
# Compares two builds of sorvane-bench-merge on the real songs held in memory,
# steadily enough on a noisy machine to tell a change of 2% from none: for
# each song in turn the two binaries run one after the other, REPS times, and
# each song counts with the fastest round either ever took. On this machine
# the same binary against itself came out within 1% (0.993 and 1.000), where
# whole passes over the songs taken in turn wandered by 15% and more.
#
#   bash bench/ab_merge.sh BIN_A BIN_B [REPS]      (env: ROUNDS per run, 20; CORE to pin, 13)
# Prints the sums of the fastest times (ms) and B/A. Needs bench/.cache/real.songs
# (made by bench/run.sh --only real).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
a="$1" b="$2" reps="${3:-5}"
rounds="${ROUNDS:-20}" core="${CORE:-13}"
fastest() { taskset -c "$core" "$1" "$2" "$rounds" 1 | awk '{print $3}'; }
/usr/bin/python3 -c "import json,sys; [print(sys.argv[1] + '/' + s['path']) for s in json.load(open(sys.argv[1] + '/real.songs'))]" \
  "$root/bench/.cache" |
  while IFS= read -r song; do
    for _ in $(seq "$reps"); do
      echo "A $(fastest "$a" "$song")"
      echo "B $(fastest "$b" "$song")"
    done | awk '$1 == "A" && (!a || $2 < a) { a = $2 } $1 == "B" && (!b || $2 < b) { b = $2 } END { print a, b }'
  done | awk '{ sa += $1; sb += $2; n++ } END { printf "%d songs: A %.3f ms, B %.3f ms, B/A %.3f\n", n, sa, sb, sb / sa }'
