#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the test build (scripts/test_build.sh:
# clang, AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for a
# bounded time, starting from the seeds in fuzz/corpus. KIV_FUZZ_SECONDS sets
# the time per target (30).
# Targets run side by side, one per processor: each still gets its full time
# on a processor of its own, as a single-process fuzzer uses no more.
# Inputs the fuzzers find are kept under build/test/fuzz/corpus, never in the tree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(bash "$here/scripts/test_build.sh")"
seconds="${KIV_FUZZ_SECONDS:-30}"
cmake --build "$build" --target fuzzers
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

out="$build/fuzz"
fuzz_one() {
  local name="$1" seeds="$2"
  local corpus="$out/corpus/$name"
  mkdir -p "$corpus" "$out/artifacts/$name"
  rm -f "$out/fuzz_$name.failed"
  "$build/fuzz/fuzz_$name" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=0 -artifact_prefix="$out/artifacts/$name/" >"$out/fuzz_$name.log" 2>&1 ||
    touch "$out/fuzz_$name.failed"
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
  if [ -e "$out/fuzz_$name.failed" ]; then
    tail -n 60 "$out/fuzz_$name.log"
    echo "fuzz_$name failed; the input is in $out/artifacts/$name/" >&2
    failed=1
  fi
done
exit "$failed"
