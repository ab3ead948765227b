#!/bin/sh
# Wall time of one headless answer in a git project: `kiv -p` against the
# loopback test gateway, paired with the same run in a plain folder holding
# the same files (no checkpoint there). Most of such a run is the task's
# checkpoint and loading the HTTP library.
# Usage: bench/one_answer.sh BUILD_DIR [RUNS] [KIV_BINARY...]
# LATENCY_MS in the environment makes the gateway wait that long before its
# reply (a remote model's time to the first token; 0 by default).
# TREE in the environment chooses the project:
#   small (the default): 2,000 small committed files, a few changes;
#   real: about 2,600 files and 184 MB (sources and 40 binary assets) with
#     a history of four commits, cloned as a user clones it (one pack, the
#     index written in the second of the checkout, so that every entry is
#     racily clean), then a changed file, untracked files and an ignored
#     build folder. Every program measured gets a clone of its own, so
#     that what one writes into the repository never meets another.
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
tree=${TREE:-small}
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-one-answer.XXXXXX")
gw_pid=
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home"
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 KIV_NO_UPDATE_CHECK=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
unset KIV_API_KEY KIV_API_BASE || true

# The small tree: committed, packed, one file changed and one new.
small_tree() {  # folder
  mkdir -p "$1" && cd "$1"
  for d in $(seq 1 40); do
    mkdir "pkg$d"
    for f in $(seq 1 50); do printf 'package %s file %s\n' "$d" "$f" >"pkg$d/f$f.txt"; done
  done
  git init -q && git add -A && git commit -qm init && git gc -q
  echo changed >pkg1/f1.txt
  echo new >untracked.txt
}

# The origin of the real tree: 2,560 source files of 2 to 25 KB in 64
# folders, 40 binary assets of about 4 MB, four commits, one pack.
real_origin() {  # folder
  mkdir -p "$1" && cd "$1"
  awk 'BEGIN {
    for (d = 1; d <= 64; d++) {
      system("mkdir -p src/mod" d)
      for (f = 1; f <= 40; f++) {
        file = "src/mod" d "/unit" f ".c"
        n = 30 + (d * 37 + f * 101) % 330
        for (l = 0; l < n; l++)
          printf "static int unit_%d_%d_%d(int x) { return x * %d + %d; } /* %s */\n", d, f, l, l * f, d, "padding" >file
        close(file)
      }
    }
  }'
  mkdir assets
  for a in $(seq 1 40); do head -c $((3600000 + a * 5000)) /dev/urandom >"assets/asset$a.bin"; done
  printf 'build/\n*.o\n' >.gitignore
  git init -q && git add -A && git commit -qm init
  for c in 1 2 3; do
    for d in $(seq "$c" 5 64); do echo "/* change $c */" >>"src/mod$d/unit1.c"; done
    git commit -qam "change $c"
  done
  # Whole objects, compressed lightly: the clones take them as they are.
  git -c pack.window=0 -c core.compression=1 repack -q -a -d
}

# A clone of the origin as a user makes it: the files and the index are
# written in one second (tried again until they are), so that git takes
# every entry as racily clean; then the user's own changes.
real_clone() {  # origin, folder
  git clone -q --no-local --no-checkout "$1" "$2"
  cd "$2"
  tries=0
  while :; do
    # At the start of a second, so that the checkout ends in it.
    sleep "$(date +%N | awk '{ printf "%.3f", 1.01 - $1 / 1e9 }')"
    git checkout -q -f HEAD
    index=$(stat -c %Y .git/index)
    oldest=$(find . -path ./.git -prune -o -type f -printf '%T@\n' | sort -n | head -n1 | cut -d. -f1)
    [ "$index" = "$oldest" ] && break
    tries=$((tries + 1))
    [ "$tries" -lt 10 ] || { echo "the checkout never fit in one second" >&2; exit 1; }
    rm -f .git/index
  done
  echo "/* edited */" >>src/mod1/unit2.c
  printf 'notes\n' >NOTES.txt
  mkdir -p scratch && printf 'a\n' >scratch/a.txt
  mkdir -p build
  for b in $(seq 1 200); do head -c 50000 /dev/urandom >"build/obj$b.o"; done
}

n=0
for kiv in $programs; do
  if [ "$tree" = real ]; then
    [ -d "$work/origin" ] || (real_origin "$work/origin")
    (real_clone "$work/origin" "$work/proj$n")
  else
    (small_tree "$work/proj$n")
  fi
  n=$((n + 1))
done
mkdir "$work/plain"
(cd "$work/proj0" && tar cf - --exclude=./.git .) | (cd "$work/plain" && tar xf -)
rm -rf "$work/origin"

printf '{"rules":[{"last_user_prefix":"","repeat":true,"reply":{"text":"ok","delay_ms":%d}}]}\n' \
  "${LATENCY_MS:-0}" >"$work/script.json"
"$build/tests/kiv_test_gateway" --script "$work/script.json" --lifetime 3600 >"$work/port" &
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
  for where in "proj$n" plain; do (cd "$work/$where" && "$kiv" -p warm-up >/dev/null 2>&1); done
  : >"$work/git$n"
  : >"$work/plain$n"
  n=$((n + 1))
done
i=0
while [ "$i" -lt "$runs" ]; do
  n=0
  for kiv in $programs; do
    one_run "$work/proj$n" "$kiv" "$work/git$n"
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
echo "tree $tree, gateway latency ${LATENCY_MS:-0} ms, load $(cut -d' ' -f1-3 /proc/loadavg)"
n=0
for kiv in $programs; do
  echo "== $kiv"
  summary "$work/git$n" "git project"
  summary "$work/plain$n" "plain folder"
  paste "$work/git$n" "$work/plain$n" | awk '{ print $1 / $2 }' | sort -n |
    awk '{ r[NR] = $1 } END { printf "paired ratio git/plain: median %.2f\n", r[int((NR + 1) / 2)] }'
  n=$((n + 1))
done
