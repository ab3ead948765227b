#!/usr/bin/env bash
# Installs the dependencies, runs each fuzz target for a bounded time, then
# builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh" --tests
# The fuzz targets first, each for a bounded time (scripts/fuzz.sh).
bash "$here/scripts/fuzz.sh"
build="$here/build/test"
# -Og with line tables: compiles no slower than -O0 (smaller objects, quicker
# links), runs the sanitized tests faster, and reports still name file and
# line.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS_DEBUG="-Og -g1" -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" >/dev/null
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
# Twice as many tests as processors: many of them spend their time waiting on
# child processes and sockets.
ctest --output-on-failure -j "$(($(nproc) * 2))" --timeout 300
