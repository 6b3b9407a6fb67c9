#!/usr/bin/env bash
# Builds Sorvane and runs every test: once as it ships, once under AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer; then the Debian package (as root)
# and the Windows build with its installer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The options are given, not left to the cache: a build folder configured
# otherwise before (say without tests) would pass with nothing run.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_BUILD_TESTS=ON -DSORVANE_BUILD_GUI=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

# The same tests built with AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer: any report fails its test, and so the run. The
# suppressions cover leaks inside system libraries only; the sanitizer_catches_*
# tests show that a fault in our own code still fails.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVANE_BUILD_BENCH=OFF \
  -DSORVANE_BUILD_TESTS=ON -DSORVANE_BUILD_GUI=ON -DSORVANE_SANITIZE=address,undefined >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1 \
LSAN_OPTIONS=suppressions="$PWD/tests/sanitizer/lsan.supp" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs"

# The Windows build and its suites under wine (the cross build installs what it needs).
SORVANE_WIN_WINDOW=0 bash scripts/test-windows.sh build-win64

# The Debian package: built twice the Debian way, installed, started, removed.
# Installing needs root (CI runs as root); elsewhere it is left out, and said so.
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/test-deb.sh build-deb
else
  echo "scripts/test-deb.sh left out: it installs the package, run it as root"
fi
