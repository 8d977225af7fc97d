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

# The whole suite (no arguments) also runs the unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, so that a memory fault or
# undefined behaviour the plain build hides fails the run.
if [ $# -eq 0 ]; then
  cmake -S "$top" -B "$top/build-asan-unit" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" >/dev/null
  cmake --build "$top/build-asan-unit" -j "$jobs" --target nuvex_tests
  cd "$top/build-asan-unit"
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" ctest --output-on-failure -j "$jobs" -L unit
fi
