#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Builds Release binaries, the current tool and the in-process baseline
# side by side, and runs the benchmark; writes bench/RESULTS.md. Some ten
# minutes on 15 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh
tintwalk_setup
tintwalk_install_packages imagemagick python3-pil valgrind

# The last revision that decoded in the tool's own process.
baseline_revision=3053c45

build=build/bench  # the bench preset's
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null

baseline=build/bench-baseline
rm -rf "$baseline"
mkdir -p "$baseline/src"
git archive "$baseline_revision" | tar -x -C "$baseline/src"
# That revision has no presets: its release build is spelt out.
cmake -S "$baseline/src" -B "$baseline/build" -DCMAKE_BUILD_TYPE=Release \
    -DTINTWALK_BUILD_TESTS=OFF >/dev/null
cmake --build "$baseline/build" -j "$(nproc)" >/dev/null

# The window's runs compare classic SDL 1.2 with sdl12-compat, which is
# unpacked beside the build where the system has the classic library.
compat=
if ! tintwalk_system_sdl_is_compat; then
    compat=$(tintwalk_fetch_sdl12_compat "$(pwd)/build/sdl12-compat")
fi

/usr/bin/python3 bench/bench.py --compat "$compat" --tintwalk "$(pwd)/$build/tintwalk" \
    --baseline "$(pwd)/$baseline/build/tintwalk" \
    --floor "$(pwd)/$build/bench/decode_floor" --measure "$(pwd)/$build/bench/measure" \
    --shim "$(pwd)/$build/bench/libcallgrind_shim.so" \
    --fork-timer "$(pwd)/$build/bench/libfork_timer.so" "$@" | tee bench/RESULTS.md
