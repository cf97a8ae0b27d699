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
# The tool ends its last line without a newline; end it for the terminal,
# and, where standard error goes where standard output went (2>&1 into a
# pipe or a file), begin this script's own words on a line of their own.
[ ! -t 1 ] || echo
if [ $status -eq 0 ] && [ "$here" != "$(pwd)" ]; then
    if [ ! -t 1 ] && [ /dev/stdout -ef /dev/stderr ]; then
        echo >&2
    fi
    echo "written in $(pwd)" >&2
fi
exit $status
