#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what building and running need, if missing (scripts/lib/setup.sh
# says how, and what to run as root where it cannot), builds tintwalk, and
# runs it: with no arguments on the shipped sample (writing
# build/sample/fade_w64_sample.bmp), otherwise with the given arguments in
# the current directory.
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib/setup.sh
tintwalk_setup

build=build/release
cmake --preset release >/dev/null  # into $build
cmake --build --preset release -j "$(nproc)" >/dev/null

# Without a display classic SDL 1.2 would fall back to drawing into the
# terminal (sdl12-compat to SDL 2's offscreen driver); name one instead.
if [ -z "${DISPLAY:-}" ] && [ -z "${SDL_VIDEODRIVER:-}" ]; then
    echo "no display: using SDL's dummy video driver, so no window is shown" >&2
    export SDL_VIDEODRIVER=dummy
fi

if [ $# -eq 0 ]; then
    mkdir -p build/sample
    cp samples/sample.png build/sample/
    cd build/sample
    set -- sample.png -w 64
else
    cd "$here"
fi
status=0
"$root/$build/tintwalk" "$@" || status=$?
# The tool ends its last line without a newline; end it for the terminal.
[ ! -t 1 ] || echo
[ $status -ne 0 ] || [ "$here" = "$(pwd)" ] || echo "written in $(pwd)" >&2
exit $status
