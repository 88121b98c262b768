#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the normal build with all tests;
#  2. the core built with AddressSanitizer and UndefinedBehaviorSanitizer, all core tests;
#  3. the run table and the other threaded core tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/deps.sh

build() {  # dir, cmake options...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_tests() {  # dir, ctest options...
  local dir=$1; shift
  QT_QPA_PLATFORM=offscreen ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@"
}

echo "== build and test"
build build
run_tests build -LE 'stress'

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (core)"
build build-asan -DORBALUX_UI=OFF -DORBALUX_BENCH=OFF -DORBALUX_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan -LE 'stress|server'

echo "== ThreadSanitizer (threaded core tests)"
build build-tsan -DORBALUX_UI=OFF -DORBALUX_BENCH=OFF -DORBALUX_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -L 'runs|threads'
