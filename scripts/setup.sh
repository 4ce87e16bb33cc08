#!/usr/bin/env bash
# Installs the Debian packages the seat client needs to build, test and run.
# Skips the install when everything is present; runs `apt-get update` once
# when something is missing. Meant for Debian 12, run as root (or via sudo).
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-webengine-dev libgl-dev
    libpugixml-dev nlohmann-json3-dev
    libasound2-dev libsndfile1-dev libudev-dev libx11-dev libxcb1-dev
    libcurl4-openssl-dev libhiredis-dev
    p7zip-full redis-server espeak-ng sox
    pocketsphinx pocketsphinx-en-us libpocketsphinx-dev libsphinxbase-dev pocketsphinx-testdata
    fonts-wqy-microhei python3-pyftpdlib
    xvfb x11-utils xdotool openbox libxkbfile-dev xkb-data dpkg-dev libxml2-utils
    clang libclang-rt-14-dev clang-format clang-tidy
    qt6-httpserver-dev qt6-websockets-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
