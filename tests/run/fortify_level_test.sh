#!/bin/sh
# SPDX-License-Identifier: Zlib
# A fortification level that the environment's CPPFLAGS set (newer
# dpkg-buildflags give 3) is kept: the build adds its own level only where
# none is set, so the two never meet and warnings-as-errors still builds.
# fortify_level_test.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for level in 3 1; do
    if ! CPPFLAGS="-D_FORTIFY_SOURCE=$level" cmake -S "$source" -B "$work/$level" \
        -DCMAKE_BUILD_TYPE=Release -DTINTWALK_BUILD_TESTS=OFF -DTINTWALK_WERROR=ON \
        >"$work/log" 2>&1 ||
        ! cmake --build "$work/$level" --target tintwalk_io -- VERBOSE=1 >>"$work/log" 2>&1; then
        cat "$work/log"
        echo "CPPFLAGS=-D_FORTIFY_SOURCE=$level with warnings as errors does not build"
        exit 1
    fi
    compile=$(grep -- '-c .*transfer\.cpp' "$work/log")
    if [ "$(printf '%s\n' "$compile" | grep -o -- '-D_FORTIFY_SOURCE=[0-9]*' | sort -u)" != \
        "-D_FORTIFY_SOURCE=$level" ]; then
        echo "CPPFLAGS=-D_FORTIFY_SOURCE=$level, yet the compile line says:"
        printf '%s\n' "$compile"
        exit 1
    fi
done
