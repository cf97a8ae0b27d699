#!/bin/sh
# SPDX-License-Identifier: Zlib
# The manual page renders with no warning at all.
set -eu
warnings=$(groff -man -t -ww -z "$1" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
fi
