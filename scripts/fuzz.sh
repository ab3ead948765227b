#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# the seeds in fuzz/corpus. KIV_FUZZ_SECONDS sets the time per target (30).
# Inputs the fuzzers find are kept under build/fuzz/corpus, never in the tree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build/fuzz"
seconds="${KIV_FUZZ_SECONDS:-30}"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON \
  -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for seeds in "$here"/fuzz/corpus/*/; do
  name="$(basename "$seeds")"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts/$name"
  echo "fuzz_$name: ${seconds}s"
  "$build/fuzz/fuzz_$name" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=0 -artifact_prefix="$build/artifacts/$name/" >"$build/fuzz_$name.log" 2>&1 || {
    tail -n 60 "$build/fuzz_$name.log"
    echo "fuzz_$name failed; the input is in $build/artifacts/$name/" >&2
    exit 1
  }
done
