# SPDX-License-Identifier: Zlib
# Installs the Debian packages the build and the tests need, when any is
# missing; quick when all are present. Sourced by the entry points in
# scripts/, bench/run.sh and doc/make_pictures.sh.

# What building and running the tool needs (scripts/run.sh installs these
# alone), and what only the tests, the sanitizer build and the package
# need on top (scripts/test.sh installs both lists).
tintwalk_run_packages=(
    g++ cmake make pkg-config
    libsdl1.2-dev libsdl-image1.2-dev libseccomp-dev
)
# The sanitizer build needs clang's runtime libraries and llvm-symbolizer
# (for the function names the leak suppressions match), which clang only
# recommends on Debian 13; they are named here so that a bare machine of
# either release builds it. cpack -G DEB needs file and dpkg-dev's
# dpkg-shlibdeps.
tintwalk_test_packages=(
    clang libclang-rt-dev llvm
    googletest libgtest-dev
    xvfb x11-utils libx11-dev strace
    acl bindfs fuse3 libfuse3-dev fusefat dosfstools
    groff-base file dpkg-dev lintian devscripts
    libsdl2-2.0-0
)
# Of the test packages, those that not every architecture has (Debian 12
# builds fusefat for some only).
tintwalk_optional_packages=(fusefat)
# Both, for what needs everything at once (the chroots are keyed by it).
tintwalk_packages=("${tintwalk_run_packages[@]}" "${tintwalk_test_packages[@]}")

# Whether this can act as root: is root, or has a sudo that does not
# refuse (it may ask for the password).
tintwalk_can_be_root() {
    [ "$(id -u)" -eq 0 ] || { command -v sudo >/dev/null 2>&1 && sudo true; }
}

# Runs a command as root: directly when this is root, otherwise through
# sudo.
tintwalk_as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# Installs the packages named that are missing. Where that needs root and
# this is neither root nor has a working sudo, prints the command to run
# as root and fails.
tintwalk_install_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! tintwalk_can_be_root; then
        echo "missing: ${missing[*]}; installing them needs root, and this is not root" \
            "and has no sudo that works. Run as root:" >&2
        echo "    apt-get install --no-install-recommends ${missing[*]}" >&2
        return 1
    fi
    tintwalk_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq || return 1
    # A package some architectures lack is left out there; the tests that
    # need it skip, saying so.
    local wanted=()
    for package in "${missing[@]}"; do
        if [[ " ${tintwalk_optional_packages[*]} " == *" $package "* ]] &&
            ! apt-cache show "$package" >/dev/null 2>&1; then
            echo "no $package for this architecture: the tests that need it skip" >&2
            continue
        fi
        wanted+=("$package")
    done
    [ ${#wanted[@]} -eq 0 ] && return 0
    echo "installing: ${wanted[*]}" >&2
    tintwalk_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${wanted[@]}" >/dev/null
}

# Whether the system's SDL 1.2 already is sdl12-compat (SDL 1.2 over
# SDL 2, Debian 13's only SDL 1.2): it reports itself as 1.2.50 or later,
# the classic library stops at 1.2.15.
tintwalk_system_sdl_is_compat() {
    local version major minor patch
    version=$(pkg-config --modversion sdl) || return 1
    IFS=. read -r major minor patch <<<"$version"
    [ "$major" = 1 ] && [ "$minor" = 2 ] && [ "${patch:-0}" -ge 50 ]
}

# Fetches package PACKAGE with apt-get download into folder DIR, refreshing
# the package lists once if it is not found. Prints the .deb's path.
tintwalk_download_package() {
    local package=$1 dir=$2
    if ! (cd "$dir" && apt-get download -q "$package" >/dev/null 2>&1); then
        tintwalk_can_be_root && tintwalk_as_root apt-get update -qq || return 1
        (cd "$dir" && apt-get download -q "$package" >/dev/null 2>&1) || {
            echo "apt-get download $package failed" >&2
            return 1
        }
    fi
    ls "$dir/${package}"_*.deb
}

# sdl12-compat conflicts with the classic library as a package, so where
# the system has classic SDL it is unpacked into DIR rather than installed.
# Prints the folder that holds its libSDL-1.2.so.0, and fails unless that
# is a real library: a dangling link would let the system's own SDL be
# loaded in its place.
tintwalk_fetch_sdl12_compat() {
    local dir=$1 lib
    lib=$(find "$dir" -name libSDL-1.2.so.0 2>/dev/null | head -n 1)
    if [ -z "$lib" ]; then
        local download deb
        download=$(mktemp -d)
        deb=$(tintwalk_download_package libsdl1.2-compat "$download") &&
            mkdir -p "$dir" && dpkg-deb -x "$deb" "$dir" || {
            echo "libsdl1.2-compat could not be unpacked into $dir" >&2
            rm -rf "$download"
            return 1
        }
        rm -rf "$download"
        lib=$(find "$dir" -name libSDL-1.2.so.0 | head -n 1)
    fi
    if [ -z "$lib" ] || [ ! -f "$lib" ]; then
        echo "sdl12-compat holds no loadable libSDL-1.2.so.0 in $dir${lib:+ ($lib is a dangling link)}" >&2
        return 1
    fi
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
        local download deb
        download=$(mktemp -d)
        deb=$(tintwalk_download_package libsdl1.2-compat-dev "$download") &&
            dpkg-deb -x "$deb" "$dir" || {
            echo "libsdl1.2-compat-dev could not be unpacked into $dir" >&2
            rm -rf "$download"
            return 1
        }
        rm -rf "$download"
        [ -f "$dir/usr/include/SDL/SDL.h" ] || {
            echo "libsdl1.2-compat-dev holds no SDL/SDL.h" >&2
            return 1
        }
    fi
    cp /usr/include/SDL/SDL_image.h "$dir/usr/include/SDL/" &&
        ln -sf libSDL-1.2.so.0 "$lib/libSDL.so" &&
        mkdir -p "$dir/pkgconfig" || {
        echo "the sdl12-compat build folder $dir could not be set up" >&2
        return 1
    }
    cat >"$dir/pkgconfig/sdl.pc" <<PC || return 1
Name: sdl
Description: sdl12-compat, unpacked for the build
Version: 1.2.60
Libs: -L$lib -lSDL
Cflags: -I$dir/usr/include/SDL -D_GNU_SOURCE=1 -D_REENTRANT
PC
    cat >"$dir/pkgconfig/SDL_image.pc" <<PC || return 1
Name: SDL_image
Description: SDL_image 1.2 over the unpacked sdl12-compat headers
Version: 1.2.12
Requires: sdl
Libs: -lSDL_image
Cflags: -I$dir/usr/include/SDL
PC
    echo "$dir/pkgconfig"
}

# Fails unless BINARY, run through tests/support/with_sdl12_compat.sh with the
# folder COMPAT_LIB_DIR, loads that folder's libSDL-1.2.so.0.
tintwalk_check_loads_compat() {
    local binary=$1 compat=$2 resolved
    resolved=$(sh tests/support/with_sdl12_compat.sh "$compat" "" ldd "$binary" |
        awk '$1 == "libSDL-1.2.so.0" { print $3 }')
    [ -n "$resolved" ] && [ "$(readlink -f "$resolved")" = "$(readlink -f "$compat/libSDL-1.2.so.0")" ] || {
        echo "$binary does not load sdl12-compat from $compat:" \
            "libSDL-1.2.so.0 resolves to ${resolved:-nothing}" >&2
        return 1
    }
}

# What building and running need.
tintwalk_setup() {
    tintwalk_install_packages "${tintwalk_run_packages[@]}"
}

# What building, running and every test need.
tintwalk_test_setup() {
    tintwalk_install_packages "${tintwalk_packages[@]}"
}
