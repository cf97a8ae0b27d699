#!/bin/sh
# SPDX-License-Identifier: Zlib
# Builds the Debian package from the build tree and checks what it holds and
# what it depends on.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    exit 1
}
deb=$(ls "$work"/*.deb)
failed=0
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/tintwalk ./usr/share/man/man1/tintwalk.1; do
    if ! printf '%s\n' "$contents" | grep -q " $path\$"; then
        echo "missing from the package: $path"
        failed=1
    fi
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libsdl1.2debian libsdl-image1.2; do
    if ! printf '%s\n' "$depends" | grep -q "\\b$library\\b"; then
        echo "Depends lacks $library: $depends"
        failed=1
    fi
done
[ "$failed" -eq 0 ] || exit 1
