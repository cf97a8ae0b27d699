#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Which of the tool's lines and branches the whole test suite runs: builds
# the coverage preset (g++ with gcov's counts, the decoder child's
# included), runs every test once, and prints each production file's
# share of lines and branches run, then the totals. Run by hand; see
# doc/ci.md for how to read it, and for the few tests that fail in this
# build alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh
tintwalk_test_setup
build=build/coverage
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$(nproc)" >/dev/null
# Counts add up across runs: every count file starts empty, which gcov
# takes as none yet, and writable by all, since some tests run the tool as
# another user.
find "$build" -type d -exec chmod a+rwx {} +
find "$build" -name '*.gcno' | while read -r notes; do
    : >"${notes%.gcno}.gcda"
    chmod 666 "${notes%.gcno}.gcda"
done
if ! ctest --preset coverage -j "$(nproc)" >"$build/ctest.log" 2>&1; then
    echo "== tests that failed in the coverage build (the figures count what ran):"
    sed -n '/The following tests FAILED:/,/^Errors/p' "$build/ctest.log" | sed '1d;$d'
fi
echo "== lines and branches run, by file"
python3 scripts/lib/coverage_report.py "$build" .
