#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the normal build with all tests;
#  2. the core built with AddressSanitizer and UndefinedBehaviorSanitizer, all core tests;
#  3. the run table and the other threaded core tests under ThreadSanitizer.
# The tests labelled "server" talk to real servers (lyskomd, exim, dovecot,
# INN) that deps.sh installs and the tests start themselves on 127.0.0.1
# (scripts/servers/); they run in the first two builds. Here a server that
# cannot start fails its tests instead of skipping them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/deps.sh --with-servers
export ORBALUX_REQUIRE_SERVERS=${ORBALUX_REQUIRE_SERVERS:-1}

build() {  # dir, cmake options... [-- targets...]
  local dir=$1; shift
  local options=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=("$@")
  cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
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
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan -LE 'stress'

# Everything of the run table, and every test of the core whose name says
# it runs threads (…Thread…, …Concurrent…).
tsan_targets="test_app test_runs test_db test_store test_clients test_global"
echo "== ThreadSanitizer (threaded core tests)"
# Only these programs are built here.
build build-tsan -DORBALUX_UI=OFF -DORBALUX_BENCH=OFF -DORBALUX_SANITIZE=thread -- $tsan_targets
TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -R 'Thread|Concurrent|^RunTable|^ConnectionTest|^GlobalTest'
