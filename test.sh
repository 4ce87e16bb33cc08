#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh                 default build
#   ./test.sh --asan|--tsan   sanitizer build (or EXAMCLIENT_SANITIZE=asan|tsan)
#   ./test.sh -R <regex>      extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")"
preset="${EXAMCLIENT_SANITIZE:-default}"
args=()
for a in "$@"; do
    case "$a" in
        --asan) preset=asan ;;
        --tsan) preset=tsan ;;
        *) args+=("$a") ;;
    esac
done
scripts/setup.sh
scripts/build.sh "$preset"
export QT_QPA_PLATFORM=offscreen
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
if [ "$preset" = tsan ]; then
    export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
fi
ctest --preset "$preset" "${args[@]}"
