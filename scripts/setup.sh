# SPDX-License-Identifier: Zlib
# Installs the Debian packages the build and the tests need, when any is
# missing. Sourced by the test and run scripts; quick when all are present.

# The sanitizer build needs clang's runtime libraries and llvm-symbolizer
# (for the function names the leak suppressions match), which clang only
# recommends on Debian 13; they are named here so that a bare machine of
# either release builds it.
tintwalk_packages=(
    g++ clang libclang-rt-dev llvm cmake make pkg-config
    libsdl1.2-dev libsdl-image1.2-dev libseccomp-dev
    googletest libgtest-dev
    xvfb x11-utils libx11-dev
    groff-base dpkg-dev lintian devscripts
    libsdl2-2.0-0
)

tintwalk_install_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
}

# sdl12-compat, SDL 1.2 as newer distributions ship it, conflicts with the
# classic library as a package, so it is unpacked into DIR rather than
# installed. Prints the folder that holds its libSDL-1.2.so.0.
tintwalk_fetch_sdl12_compat() {
    local dir=$1 lib
    lib=$(find "$dir" -name libSDL-1.2.so.0 2>/dev/null | head -n 1)
    if [ -z "$lib" ]; then
        local download
        download=$(mktemp -d)
        if ! (cd "$download" && apt-get download -q libsdl1.2-compat >/dev/null 2>&1); then
            local sudo=()
            [ "$(id -u)" -eq 0 ] || sudo=(sudo)
            "${sudo[@]}" apt-get update -qq
            (cd "$download" && apt-get download -q libsdl1.2-compat >/dev/null 2>&1)
        fi
        mkdir -p "$dir"
        dpkg-deb -x "$download"/libsdl1.2-compat_*.deb "$dir"
        rm -rf "$download"
        lib=$(find "$dir" -name libSDL-1.2.so.0 | head -n 1)
    fi
    [ -n "$lib" ] || { echo "sdl12-compat could not be fetched" >&2; return 1; }
    dirname "$lib"
}

# The sdl12-compat headers, for building the tool against SDL 1.2 as newer
# distributions ship it: libsdl1.2-compat-dev conflicts with libsdl1.2-dev,
# so it is unpacked into DIR beside the runtime library (see above), and
# pkg-config files of our own point the build there. SDL_image.h is copied
# in too, so that its "SDL.h" finds the compat headers, not the classic
# ones beside it. Prints the folder of those pkg-config files.
tintwalk_fetch_sdl12_compat_dev() {
    local dir=$1 lib
    lib=$(tintwalk_fetch_sdl12_compat "$dir") || return 1
    if [ ! -f "$dir/usr/include/SDL/SDL.h" ]; then
        local download
        download=$(mktemp -d)
        (cd "$download" && apt-get download -q libsdl1.2-compat-dev >/dev/null 2>&1) || {
            echo "libsdl1.2-compat-dev could not be fetched" >&2
            rm -rf "$download"
            return 1
        }
        dpkg-deb -x "$download"/libsdl1.2-compat-dev_*.deb "$dir"
        rm -rf "$download"
    fi
    cp /usr/include/SDL/SDL_image.h "$dir/usr/include/SDL/"
    ln -sf libSDL-1.2.so.0 "$lib/libSDL.so"
    mkdir -p "$dir/pkgconfig"
    cat >"$dir/pkgconfig/sdl.pc" <<PC
Name: sdl
Description: sdl12-compat, unpacked for the build
Version: 1.2.60
Libs: -L$lib -lSDL
Cflags: -I$dir/usr/include/SDL -D_GNU_SOURCE=1 -D_REENTRANT
PC
    cat >"$dir/pkgconfig/SDL_image.pc" <<PC
Name: SDL_image
Description: SDL_image 1.2 over the unpacked sdl12-compat headers
Version: 1.2.12
Requires: sdl
Libs: -lSDL_image
Cflags: -I$dir/usr/include/SDL
PC
    echo "$dir/pkgconfig"
}

tintwalk_setup() {
    tintwalk_install_packages "${tintwalk_packages[@]}"
}
