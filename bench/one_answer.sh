#!/bin/sh
# Wall time of one headless answer in a git project: `kiv -p` against the
# loopback test gateway, which answers at once, in a repository of 2,000
# committed files with a few uncommitted changes, paired with the same run
# in a plain folder holding the same files (no checkpoint there). Most of
# such a run is the task's checkpoint and loading the HTTP library.
# Usage: bench/one_answer.sh BUILD_DIR [RUNS] [KIV_BINARY...]
# LATENCY_MS in the environment makes the gateway wait that long before its
# reply (a remote model's time to the first token; 0 by default).
# BUILD_DIR holds tests/kiv_test_gateway (a Release build); the programs
# measured are the ones given (an older build beside a newer one, for a
# comparison), else BUILD_DIR/kiv. Their runs alternate, git project and
# plain folder in turn, so that a change in the machine's load meets them
# alike. Prints each program's times and medians, in milliseconds, and the
# median of the paired ratios git project / plain folder.
set -eu
build=$(cd "$1" && pwd)
runs=${2:-21}
shift $(($# < 2 ? $# : 2))
[ $# -gt 0 ] || set -- "$build/kiv"
programs=
for p in "$@"; do programs="$programs $(cd "$(dirname "$p")" && pwd)/$(basename "$p")"; done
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
mkdir "$work/plain"
(tar cf - --exclude=./.git .) | (cd "$work/plain" && tar xf -)

printf '{"rules":[{"last_user_prefix":"","repeat":true,"reply":{"text":"ok","delay_ms":%d}}]}\n' \
  "${LATENCY_MS:-0}" >"$work/script.json"
"$build/tests/kiv_test_gateway" --script "$work/script.json" --lifetime 600 >"$work/port" &
gw_pid=$!
while [ ! -s "$work/port" ]; do sleep 0.05; done
export KIV_API_BASE="http://127.0.0.1:$(head -n1 "$work/port")/v1"

one_run() {  # folder, program, file to append the microseconds to
  start=$(date +%s%N)
  (cd "$1" && "$2" -p "answer $i" >/dev/null 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000)) >>"$3"
}

n=0
for kiv in $programs; do
  for where in proj plain; do (cd "$work/$where" && "$kiv" -p warm-up >/dev/null 2>&1); done
  : >"$work/git$n"
  : >"$work/plain$n"
  n=$((n + 1))
done
i=0
while [ "$i" -lt "$runs" ]; do
  n=0
  for kiv in $programs; do
    one_run "$work/proj" "$kiv" "$work/git$n"
    one_run "$work/plain" "$kiv" "$work/plain$n"
    n=$((n + 1))
  done
  i=$((i + 1))
done
summary() {
  sort -n "$1" | awk -v what="$2" '{ t[NR] = $1 } END {
    for (i = 1; i <= NR; i++) printf "%.1f ", t[i] / 1000
    printf "\n%s median %.1f ms over %d runs\n", what, t[int((NR + 1) / 2)] / 1000, NR }'
}
n=0
for kiv in $programs; do
  echo "== $kiv"
  summary "$work/git$n" "git project"
  summary "$work/plain$n" "plain folder"
  paste "$work/git$n" "$work/plain$n" | awk '{ print $1 / $2 }' | sort -n |
    awk '{ r[NR] = $1 } END { printf "paired ratio git/plain: median %.2f\n", r[int((NR + 1) / 2)] }'
  n=$((n + 1))
done
