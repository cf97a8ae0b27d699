#!/bin/sh
# SPDX-License-Identifier: Zlib
# Runs a command with sdl12-compat in place of SDL 1.2: with_sdl12_compat.sh
# COMPAT_LIB_DIR SDL2_LIBRARY command [argument...]
set -eu
compat=$1
sdl2=$2
shift 2
# A dangling link there would quietly load the system's SDL instead.
[ -f "$compat/libSDL-1.2.so.0" ] || {
    echo "with_sdl12_compat.sh: no loadable $compat/libSDL-1.2.so.0" >&2
    exit 127
}
LD_LIBRARY_PATH="$compat${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
SDL12COMPAT_SDL2=$sdl2
export LD_LIBRARY_PATH SDL12COMPAT_SDL2
exec "$@"
