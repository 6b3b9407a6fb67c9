#!/usr/bin/env bash
# Where the converter's time goes, by function: callgrind (counts instructions,
# steady on a noisy machine) and, where the kernel allows it, perf sampling.
# Profiles sorvane-convert itself, on one thread (-j 1: what the merge costs on
# one core) and, with perf, also on the default threads; for a folder, also the
# system calls beside those of cp -r (strace -c), calls counted per file.
#
#   bash bench/profile.sh [INPUT...]     (default: 16x250k 65535tracks tiny)
# INPUT is a name of a file in bench/.cache/ without .mid, "collection" for one
# artist's folder of the generated collection, "real" for one folder of the real
# songs, or "tiny" for the 10,000 tiny songs (-r). Outputs go to tmpfs.
# Full outputs stay in bench/.cache/profile/ for callgrind_annotate / perf report.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SORVANE_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DSORVANE_BUILD_GUI=OFF -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 6 >/dev/null
[ $# -gt 0 ] || set -- 16x250k 65535tracks tiny
/usr/bin/python3 "$root/bench/run.py" "$build" --generate-only --only "$(IFS=,; echo "$*")"
cache="$root/bench/.cache"
profiles="$cache/profile"
mkdir -p "$profiles"
cli="$build/cli/sorvane-convert"
out="$profiles/out"
shm="$(mktemp -d /dev/shm/sorvane-profile-XXXXXX 2>/dev/null || true)"
[ -z "$shm" ] || { out="$shm/out"; trap 'rm -rf "$shm"' EXIT; }
# Function names without their argument lists, which are longer than the figures.
short() { sed -E "s/\(anonymous namespace\)/(anon)/g" | sed -E 's/\(([^()]|\([^()]*\))*\)//g; s/ \[[^]]*\]$//' | cut -c1-150; }
for input in "$@"; do
  case "$input" in
    collection) what=(-r "$cache/collection/artist 0") ;;
    real) what=(-r "$cache/real/album 00") ;;
    tiny) what=(-r "$cache/tiny-10k") ;;
    *) what=("$cache/$input.mid") ;;
  esac
  echo "=== $input: $(du -sh --apparent-size "${what[@]: -1}" | cut -f1), $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')"
  if command -v valgrind >/dev/null; then
    cg="$profiles/callgrind.$input.out"
    rm -rf "$out"
    valgrind --tool=callgrind --callgrind-out-file="$cg" "$cli" -o "$out" -j 1 "${what[@]}" \
      >/dev/null 2>"$profiles/callgrind.$input.log"
    grep -m1 'Collected' "$profiles/callgrind.$input.log" || true
    echo "--- callgrind -j 1, instructions by function (self; code inlined from a header is shown under that header)"
    callgrind_annotate --auto=no --inclusive=no "$cg" 2>/dev/null | sed -n '/file:function/,$p' | sed -n '3,18p' | short
  fi
  if command -v perf >/dev/null && perf record -q -e cpu-clock -o /dev/null -- true >/dev/null 2>&1; then
    for jobs in 1 default; do
      data="$profiles/perf.$input.$jobs.data"
      rm -rf "$out"
      args=()
      [ "$jobs" = default ] || args=(-j "$jobs")
      perf record -q -e cpu-clock -F 20000 -o "$data" -- "$cli" -o "$out" "${args[@]}" "${what[@]}" \
        >/dev/null 2>&1
      echo "--- perf -j $jobs (cpu-clock samples of all threads), by function"
      perf report -i "$data" --stdio --no-children --sort symbol 2>/dev/null | grep -v '^#' | grep -v '^$' |
        head -n 12 | sed -E 's/ +$//' | short
    done
  fi
  if [ "${what[0]}" = -r ] && command -v strace >/dev/null; then
    files=$(find "${what[1]}" -type f | wc -l)
    rm -rf "$out"
    strace -f -c -o "$profiles/strace.$input.ours" "$cli" -o "$out" -j 1 "${what[@]}" >/dev/null 2>&1 || true
    rm -rf "$out"
    strace -f -c -o "$profiles/strace.$input.cp" cp -r "${what[1]}" "$out" || true
    echo "--- system calls per file ($files files), -j 1 beside cp -r (strace -f -c)"
    /usr/bin/python3 - "$files" "$profiles/strace.$input.ours" "$profiles/strace.$input.cp" <<'PY'
import sys
files = int(sys.argv[1])
def calls(path):
    got = {}
    for line in open(path):
        parts = line.split()
        if len(parts) >= 5 and parts[-1] != "total" and parts[0][0].isdigit():
            got[parts[-1]] = int(parts[3])
    return got
ours, cp = calls(sys.argv[2]), calls(sys.argv[3])
print(f"{'call':<18}{'sorvane-convert':>16}{'cp -r':>10}")
for name in sorted(set(ours) | set(cp), key=lambda n: -max(ours.get(n, 0), cp.get(n, 0))):
    a, b = ours.get(name, 0) / files, cp.get(name, 0) / files
    if max(a, b) >= 0.01:
        print(f"{name:<18}{a:>16.2f}{b:>10.2f}")
print(f"{'all':<18}{sum(ours.values()) / files:>16.2f}{sum(cp.values()) / files:>10.2f}")
PY
  fi
  rm -rf "$out"
done
