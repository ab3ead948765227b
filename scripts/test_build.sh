#!/usr/bin/env bash
# Configures the one build of the test command (build/test) and prints its
# folder: clang with AddressSanitizer and UndefinedBehaviorSanitizer, the
# libraries with the fuzzer's coverage, the libFuzzer targets of fuzz/ and
# the tests linked from the same objects.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build/test"
# A test build configured for another compiler (g++, as it was once) is made
# afresh: CMake keeps the compiler of a folder's first configuration.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
# -O1 with line tables only: the usual fuzzing build, and reports still name
# the source line. The tests' own code is compiled at -O0 (tests/CMakeLists.txt).
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKIV_SANITIZE=ON -DKIV_FUZZ=ON -DKIV_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" >/dev/null
echo "$build"
