#!/usr/bin/env bash
# Builds everything and runs every test: unit tests and the tests that decode
# our streams with independent decoders.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
jobs=$(nproc)
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" -j "$jobs"
cd "$top/build"
ctest --output-on-failure -j "$jobs" "$@"
