#!/usr/bin/env bash
# Configures (once) and builds one preset incrementally. Usage: scripts/build.sh [preset] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
# Keep ccache's cache outside the clone so fresh clones rebuild fast.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/examclient-ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset"
fi
if (($#)); then
    cmake --build "build/$preset" --target "$@"
else
    cmake --build "build/$preset"
fi
