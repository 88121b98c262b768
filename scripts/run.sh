#!/usr/bin/env bash
# Installs what is missing, builds, and starts Orbalux.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target orbalux
exec ./build/app/shell/orbalux "$@"
