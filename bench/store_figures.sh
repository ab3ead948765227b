#!/bin/sh
# Time and peak memory of the built program over the store fixture of
# bench_store (1,000 sessions of 50 KB, 100,000 audit records):
#   kiv export        (resuming without an id picks the session to export)
#   kiv audit verify  (the whole chain)
#   kiv doctor        (the chain again, with the rest of the page)
# Usage: bench/store_figures.sh BUILD_DIR [KIV_BINARY]
# BUILD_DIR is a Release build configured with -DKIV_BUILD_BENCH=ON; the
# program measured is BUILD_DIR/kiv unless another is given (an older build,
# for a comparison). Needs /usr/bin/time (GNU time).
set -eu
build=$1
kiv=${2:-$build/kiv}
kiv=$(cd "$(dirname "$kiv")" && pwd)/$(basename "$kiv")
build=$(cd "$build" && pwd)
home=$(mktemp -d "${TMPDIR:-/tmp}/kiv-store-figures.XXXXXX")
trap 'rm -rf "$home"' EXIT
KIV_BENCH_HOME=$home "$build/bench/bench_store" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
for args in "export" "audit verify" "doctor"; do
  printf '\n== kiv %s\n' "$args"
  # shellcheck disable=SC2086
  (cd "$home/project" &&
    env -u KIV_API_KEY -u KIV_API_BASE KIV_NO_UPDATE_CHECK=1 HOME="$home" /usr/bin/time -v "$kiv" $args >/dev/null) 2>&1 |
    grep -E 'Exit status|Elapsed \(wall clock\)|Maximum resident set size' || true
done
