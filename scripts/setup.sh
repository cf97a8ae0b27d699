# SPDX-License-Identifier: Zlib
# Installs the Debian packages the build and the tests need, when any is
# missing. Sourced by the test and run scripts; quick when all are present.

tintwalk_packages=(
    g++ clang cmake make pkg-config
    libsdl1.2-dev libsdl-image1.2-dev libseccomp-dev
    googletest libgtest-dev
    xvfb x11-utils libx11-dev
    groff-base dpkg-dev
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

tintwalk_setup() {
    tintwalk_install_packages "${tintwalk_packages[@]}"
}
