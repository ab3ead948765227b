#!/bin/sh
# Wall time of one headless answer in a git project: `kiv -p` against the
# loopback test gateway, which answers at once, in a repository of 2,000
# committed files with a few uncommitted changes. Most of such a run is the
# task's checkpoint and loading the HTTP library.
# Usage: bench/one_answer.sh BUILD_DIR [KIV_BINARY] [RUNS]
# BUILD_DIR holds kiv_test_gateway (a Release build); the program measured is
# BUILD_DIR/kiv unless another is given (an older build, for a comparison).
# Prints every run's time and the median, in milliseconds.
set -eu
build=$(cd "$1" && pwd)
kiv=${2:-$build/kiv}
runs=${3:-21}
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-one-answer.XXXXXX")
gw_pid=
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/proj"
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 KIV_NO_UPDATE_CHECK=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
unset KIV_API_KEY KIV_API_BASE || true

cd "$work/proj"
for d in $(seq 1 40); do
  mkdir "pkg$d"
  for f in $(seq 1 50); do printf 'package %s file %s\n' "$d" "$f" >"pkg$d/f$f.txt"; done
done
git init -q && git add -A && git commit -qm init && git gc -q
echo changed >pkg1/f1.txt
echo new >untracked.txt

printf '{"rules":[{"last_user_prefix":"","repeat":true,"reply":{"text":"ok"}}]}\n' >"$work/script.json"
"$build/kiv_test_gateway" --script "$work/script.json" --lifetime 600 >"$work/port" &
gw_pid=$!
while [ ! -s "$work/port" ]; do sleep 0.05; done
export KIV_API_BASE="http://127.0.0.1:$(head -n1 "$work/port")/v1"

"$kiv" -p warm-up >/dev/null 2>&1  # caches, the configuration file
i=0
: >"$work/times"
while [ "$i" -lt "$runs" ]; do
  start=$(date +%s%N)
  "$kiv" -p "answer $i" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000)) >>"$work/times"
  i=$((i + 1))
done
sort -n "$work/times" | awk '{ t[NR] = $1 } END {
  for (i = 1; i <= NR; i++) printf "%.1f ", t[i] / 1000
  printf "\nmedian %.1f ms over %d runs\n", t[int((NR + 1) / 2)] / 1000, NR }'
