#!/usr/bin/env bash
# Installs the dependencies, runs each fuzz target for a bounded time, then
# builds the tests and runs them. One build serves both
# (scripts/test_build.sh): clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets and the tests linked from the
# same objects.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh" --tests
# The fuzz targets first, each for a bounded time (scripts/fuzz.sh).
bash "$here/scripts/fuzz.sh"
build="$(bash "$here/scripts/test_build.sh")"
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
# Twice as many tests as processors: many of them spend their time waiting on
# child processes and sockets.
ctest --output-on-failure -j "$(($(nproc) * 2))" --timeout 300
