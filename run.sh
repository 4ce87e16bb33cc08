#!/usr/bin/env bash
# Installs what is missing, builds and lays out a seat installation in the
# build folder.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh default
seat="$PWD/build/default/seat"
echo "Seat installation: $seat"
