#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# the seeds in fuzz/corpus. KIV_FUZZ_SECONDS sets the time per target (30).
# Targets run side by side, one per processor: each still gets its full time
# on a processor of its own, as a single-process fuzzer uses no more.
# Inputs the fuzzers find are kept under build/fuzz/corpus, never in the tree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build/fuzz"
seconds="${KIV_FUZZ_SECONDS:-30}"
# -O1 with line tables only: the usual fuzzing build, quicker to compile than
# -O2 -g and still naming the source line of every report.
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

fuzz_one() {
  local name="$1" seeds="$2"
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts/$name"
  rm -f "$build/fuzz_$name.failed"
  "$build/fuzz/fuzz_$name" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=0 -artifact_prefix="$build/artifacts/$name/" >"$build/fuzz_$name.log" 2>&1 ||
    touch "$build/fuzz_$name.failed"
}

slots="$(nproc)"
names=()
for seeds in "$here"/fuzz/corpus/*/; do
  name="$(basename "$seeds")"
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  echo "fuzz_$name: ${seconds}s"
  fuzz_one "$name" "$seeds" &
done
wait
failed=0
for name in "${names[@]}"; do
  if [ -e "$build/fuzz_$name.failed" ]; then
    tail -n 60 "$build/fuzz_$name.log"
    echo "fuzz_$name failed; the input is in $build/artifacts/$name/" >&2
    failed=1
  fi
done
exit "$failed"
