#!/bin/sh
# SPDX-License-Identifier: Zlib
# Builds the Debian package from the build tree and checks what it holds,
# what it depends on, that lintian passes it clean, that the binary a
# staged install puts in place is hardened, that the uninstall target
# removes all that install put, and that two builds of the same sources,
# in other folders, under other umasks and time zones, make the same
# package byte for byte.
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
for path in ./usr/bin/tintwalk ./usr/share/man/man1/tintwalk.1.gz \
    ./usr/share/doc/tintwalk/copyright ./usr/share/doc/tintwalk/changelog.gz; do
    if ! printf '%s\n' "$contents" | grep -q " $path\$"; then
        echo "missing from the package: $path"
        failed=1
    fi
done
depends=$(dpkg-deb -f "$deb" Depends)
if [ -z "$depends" ]; then
    echo "the package has no Depends: it would install where the tool cannot start"
    failed=1
fi
for library in libsdl1.2debian libsdl-image1.2 libseccomp2; do
    if ! printf '%s\n' "$depends" | grep -q "\\b$library\\b"; then
        echo "Depends lacks $library: $depends"
        failed=1
    fi
done
if [ "$(dpkg-deb -f "$deb" Description | wc -l)" -lt 3 ]; then
    echo "the Description has no extended part"
    failed=1
fi

# Errors, warnings and hardening tags all count; lintian's informational
# tags about other things do not.
lintian --info "$deb" >"$work/lintian.log" 2>/dev/null || true
if grep -E '^(E|W): |hardening' "$work/lintian.log"; then
    failed=1
fi

# Only the checks that the system's own start files make impossible to
# pass are waived; any other check that fails fails the test. A marking
# that the C library's start files lack reaches no program linked with
# them, whatever the code's own flags: hardening-check looks for x86's CET
# note on every architecture (Debian's start files carry none, on amd64
# and i386 alike, and other architectures have no such note), and from
# Debian 13 on for arm64's branch protection note, on every architecture
# too (Debian 12's has no such check and refuses the option). So each is
# waived where any of the start files, as the build's compiler finds
# them, lacks that note: the linker gives the program only what every one
# of its objects has.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
# Whether every start file carries a note matching $1.
start_files_marked() {
    for file in Scrt1.o crti.o crtbeginS.o crtendS.o crtn.o; do
        path=$("${compiler:-c++}" -print-file-name="$file")
        readelf -n "$path" 2>/dev/null | grep -q "$1" || return 1
    done
}
exemptions=
if ! start_files_marked 'x86 feature: IBT, SHSTK'; then
    exemptions=--nocfprotection
fi
if hardening-check --help 2>&1 | grep -q -- '--nobranchprotection' &&
    ! start_files_marked 'AArch64 feature: BTI'; then
    exemptions="$exemptions --nobranchprotection"
fi
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr --strip >/dev/null
# shellcheck disable=SC2086 # one word per exemption
if ! hardening-check $exemptions "$work/stage/usr/bin/tintwalk" >"$work/hardening.log" 2>&1; then
    cat "$work/hardening.log"
    failed=1
fi

# The packaged binary, stripped, carries no .comment (lintian's
# binary-has-unneeded-section).
dpkg-deb -x "$deb" "$work/unpacked"
if readelf -S "$work/unpacked/usr/bin/tintwalk" | grep -q ' \.comment'; then
    echo "the packaged binary keeps its .comment section"
    failed=1
fi

# The uninstall target takes away every file the staged install put, and
# the package's documentation folder, under the same DESTDIR.
installed=$(cd "$work/stage" && find . -type f | sort)
DESTDIR="$work/stage" cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1 || {
    cat "$work/uninstall.log"
    failed=1
}
left=$(cd "$work/stage" && find . -type f -o -type l -o -type d -name tintwalk)
if [ -z "$installed" ] || [ -n "$left" ]; then
    echo "the uninstall target left: ${left:-(nothing was installed)}"
    failed=1
fi

# The same sources, copied into two folders of other names, built and
# packaged under umask 022 and 002 and two time zones, with no
# SOURCE_DATE_EPOCH set: the two packages are the same bytes.
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
package_copy() {
    folder=$1 mask=$2 zone=$3
    mkdir -p "$folder"
    (cd "$source" && tar --exclude=./build -cf - .) | tar -C "$folder" -xf -
    (
        umask "$mask"
        export TZ="$zone"
        unset SOURCE_DATE_EPOCH
        cmake -S "$folder" -B "$folder/build" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_CXX_COMPILER="${compiler:-c++}" -DTINTWALK_BUILD_TESTS=OFF &&
            cmake --build "$folder/build" -j 2 &&
            cd "$folder/build" && cpack -G DEB
    ) >"$folder.log" 2>&1 || {
        cat "$folder.log"
        return 1
    }
}
if package_copy "$work/first" 022 UTC && package_copy "$work/second-elsewhere" 002 Pacific/Kiritimati; then
    if ! cmp "$work"/first/build/*.deb "$work"/second-elsewhere/build/*.deb; then
        echo "two builds of the same sources made different packages"
        failed=1
    fi
else
    failed=1
fi
[ "$failed" -eq 0 ] || exit 1
