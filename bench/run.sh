#!/usr/bin/env bash
# Builds Release binaries and runs the benchmark; writes bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
tintwalk_setup
tintwalk_install_packages imagemagick python3-pil

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTINTWALK_BUILD_TESTS=OFF \
    -DTINTWALK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
/usr/bin/python3 bench/bench.py --tintwalk "$(pwd)/$build/tintwalk" \
    --floor "$(pwd)/$build/bench/decode_floor" --measure "$(pwd)/$build/bench/measure" "$@" | tee bench/RESULTS.md
