#!/usr/bin/env bash
# Installs what kiv needs to build on Debian 12; with --tests also what only
# the tests need (GoogleTest, the shells and tools the tests drive, clang for
# the fuzz targets, the real MCP servers from the npm registry).
# Idempotent: quick when everything is already there.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
with_tests=0
if [ "${1:-}" = "--tests" ]; then with_tests=1; fi

# To build kiv, and what it runs at work (git, rg, grep).
apt_packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libtomlplusplus-dev libutf8proc-dev
  libcurl4-openssl-dev
  libtree-sitter-dev librust-blake3-dev
  libsodium-dev portaudio19-dev libasound2-dev
  libseccomp-dev
  ripgrep grep
)
if [ "$with_tests" = 1 ]; then
  apt_packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev b3sum
    python3 strace zsh fish elvish tmux
    git-lfs
    clang libclang-rt-14-dev
  )
fi

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The machine image may bring its own Node.js; use Debian's only when none is there.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The bash grammar for tree-sitter: C sources from the npm registry, pinned.
grammar_dir="$here/third_party/tree-sitter-bash"
grammar_version="0.23.3"
grammar_integrity="sha512-36cg/GQ2YmIbeiBeqeuh4fBJ6i4kgVouDaqTxqih5ysPag+zHufyIaxMOFeM8CeplwAK/Luj1o5XHqgdAfoCZg=="
if [ ! -f "$grammar_dir/.version" ] || [ "$(cat "$grammar_dir/.version")" != "$grammar_version" ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "tree-sitter-bash@$grammar_version" >/dev/null)
  tarball="$(ls "$tmp"/tree-sitter-bash-*.tgz)"
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$grammar_integrity" ]; then
    echo "tree-sitter-bash tarball integrity mismatch" >&2
    exit 1
  fi
  rm -rf "$grammar_dir"
  mkdir -p "$grammar_dir/src/tree_sitter"
  tar -xzf "$tarball" -C "$tmp"
  cp "$tmp/package/src/parser.c" "$tmp/package/src/scanner.c" "$grammar_dir/src/"
  cp "$tmp"/package/src/tree_sitter/*.h "$grammar_dir/src/tree_sitter/"
  echo "$grammar_version" > "$grammar_dir/.version"
fi

# Real MCP servers used by the MCP client's tests.
if [ "$with_tests" = 0 ]; then exit 0; fi
fixtures="$here/tests/mcp/fixtures/npm"
if [ -f "$fixtures/package-lock.json" ]; then
  if [ ! -d "$fixtures/node_modules" ] || [ "$fixtures/package-lock.json" -nt "$fixtures/node_modules/.stamp" ]; then
    (cd "$fixtures" && npm ci --silent --no-audit --no-fund >/dev/null)
    touch "$fixtures/node_modules/.stamp"
  fi
fi
