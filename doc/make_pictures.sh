#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Builds the tool and redraws doc/fade-strip.png and doc/palette.png from
# its real output.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh
tintwalk_setup
tintwalk_install_packages python3-pil
build=build/release
cmake --preset release >/dev/null  # into $build
cmake --build --preset release -j "$(nproc)" >/dev/null
/usr/bin/python3 doc/make_pictures.py "$(pwd)/$build/tintwalk"
