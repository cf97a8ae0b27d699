#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Compiles every source file of the tool and of its tests to objects for
# each of Debian's other release architectures, with Debian's cross
# compilers, through CMake with the build's own flags and flag checks, so
# that a flag or a header one of them lacks shows at once. Compile only:
# nothing is linked or run (scripts/test-i386.sh and the emulated machines
# run the tests). With arguments, only the architectures named (Debian's
# names: arm64, armhf, ...). Stops at the first error.
#
# The libraries' headers are this machine's own, shown to the cross
# compilers through pkg-config files of this script's (in
# build/cross/shim/): SDL's, SDL_image's, libseccomp's, GoogleTest's and
# Xlib's do not differ by architecture in what the sources use, and
# installing the foreign -dev packages would take an apt architecture of
# its own for each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib/setup.sh

# Debian architecture, GNU triplet of its cross compiler, CMake's name for
# its processor.
targets=(
    "arm64 aarch64-linux-gnu aarch64"
    "armel arm-linux-gnueabi arm"
    "armhf arm-linux-gnueabihf arm"
    "i386 i686-linux-gnu i686"
    "mips64el mips64el-linux-gnuabi64 mips64"
    "ppc64el powerpc64le-linux-gnu ppc64le"
    "riscv64 riscv64-linux-gnu riscv64"
    "s390x s390x-linux-gnu s390x"
)

wanted=("$@")
selected=()
for entry in "${targets[@]}"; do
    read -r arch _ _ <<<"$entry"
    if [ ${#wanted[@]} -eq 0 ] || printf '%s\n' "${wanted[@]}" | grep -qx "$arch"; then
        selected+=("$entry")
    fi
done
for arch in "${wanted[@]}"; do
    printf '%s\n' "${targets[@]}" | grep -q "^$arch " || {
        echo "unknown architecture $arch; known: $(printf '%s\n' "${targets[@]}" | cut -d ' ' -f 1 | tr '\n' ' ')" >&2
        exit 2
    }
done

packages=(ninja-build)
for entry in "${selected[@]}"; do
    read -r _ triplet _ <<<"$entry"
    packages+=("g++-$triplet")
done
tintwalk_test_setup
tintwalk_install_packages "${packages[@]}"

shim=$root/build/cross/shim
rm -rf "$shim"
mkdir -p "$shim/include" "$shim/pkgconfig" "$shim/lib"
for header in SDL seccomp.h seccomp-syscalls.h gtest X11; do
    ln -s "/usr/include/$header" "$shim/include/$header"
done
# What the build links is never used: nothing is linked.
touch "$shim/lib/libgtest.a" "$shim/lib/libgtest_main.a"
pc() {
    printf 'Name: %s\nDescription: %s headers for the cross compiles\nVersion: %s\nLibs:\nCflags: %s\n' \
        "$1" "$1" "$(pkg-config --modversion "$1")" "$2" >"$shim/pkgconfig/$1.pc"
}
pc sdl "-I$shim/include/SDL -D_GNU_SOURCE=1 -D_REENTRANT"
pc SDL_image "-I$shim/include/SDL"
pc libseccomp "-I$shim/include"
pc x11 "-I$shim/include"

jobs=$(nproc)
for entry in "${selected[@]}"; do
    read -r arch triplet processor <<<"$entry"
    build=$root/build/cross/$arch
    mkdir -p "$build"
    cat >"$build/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_FIND_ROOT_PATH /usr/$triplet $shim)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
    echo "== $arch ($triplet-g++): configure"
    PKG_CONFIG_LIBDIR=$shim/pkgconfig PKG_CONFIG_PATH='' cmake -S . -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$build/toolchain.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTINTWALK_WERROR=ON -DGTEST_INCLUDE_DIR="$shim/include" \
        -DGTEST_LIBRARY="$shim/lib/libgtest.a" -DGTEST_MAIN_LIBRARY="$shim/lib/libgtest_main.a" \
        >"$build/configure.log" 2>&1 || {
        cat "$build/configure.log" >&2
        echo "$arch: configure failed" >&2
        exit 1
    }
    # Each object's own compile command, without what ninja would build
    # before it (the tool, which the test objects wait for, would need
    # linking), run side by side; the first failure stops the rest.
    mapfile -t objects < <(ninja -C "$build" -t targets all | sed -n 's/^\(.*\.o\): CXX_COMPILER.*/\1/p')
    count=${#objects[@]}
    (cd "$build" && for object in "${objects[@]}"; do mkdir -p "$(dirname "$object")"; done &&
        ninja -t commands -s "${objects[@]}" |
        xargs -d '\n' -n 1 -P "$jobs" sh -c 'eval "$1" || exit 255' sh) >"$build/compile.log" 2>&1 || {
        cat "$build/compile.log" >&2
        echo "$arch: compiling failed" >&2
        exit 1
    }
    echo "== $arch: $count objects compiled"
done
