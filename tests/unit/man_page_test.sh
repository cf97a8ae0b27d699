#!/bin/sh
# SPDX-License-Identifier: Zlib
# The manual page renders with no warning at all, and its header names the
# version the build answers --version with: man_page_test.sh PAGE VERSION
set -eu
warnings=$(groff -man -t -ww -z "$1" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
fi
if ! grep -q "^\.TH .* \"tintwalk $2\" " "$1"; then
    echo "the .TH line of $1 does not name tintwalk $2:" >&2
    grep '^\.TH' "$1" >&2
    exit 1
fi
