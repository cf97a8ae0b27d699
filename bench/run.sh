#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Builds Release binaries, the current tool and the in-process baseline
# side by side, and runs the benchmark; writes bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh
tintwalk_setup
tintwalk_install_packages imagemagick python3-pil valgrind

# The last revision that decoded in the tool's own process.
baseline_revision=3053c45

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTINTWALK_BUILD_TESTS=OFF \
    -DTINTWALK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

baseline=build/bench-baseline
rm -rf "$baseline"
mkdir -p "$baseline/src"
git archive "$baseline_revision" | tar -x -C "$baseline/src"
cmake -S "$baseline/src" -B "$baseline/build" -DCMAKE_BUILD_TYPE=Release \
    -DTINTWALK_BUILD_TESTS=OFF >/dev/null
cmake --build "$baseline/build" -j "$(nproc)" >/dev/null

/usr/bin/python3 bench/bench.py --tintwalk "$(pwd)/$build/tintwalk" \
    --baseline "$(pwd)/$baseline/build/tintwalk" \
    --floor "$(pwd)/$build/bench/decode_floor" --measure "$(pwd)/$build/bench/measure" \
    --shim "$(pwd)/$build/bench/libcallgrind_shim.so" "$@" | tee bench/RESULTS.md
