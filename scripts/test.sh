#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what the tests need beyond building, if missing, builds, and
# runs every test through CTest: once built with g++ (where the system has classic SDL 1.2, the whole-program
# tests a second time against sdl12-compat, and once more built against its
# headers), once with clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer (with the fuzz target). Exits non-zero if
# anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/setup.sh
tintwalk_test_setup

jobs=$(nproc)
# The builds' settings are the presets in CMakePresets.json (there too the
# spinning pictures are stopped at 5 CPU seconds instead of the installed
# tool's 60); only what is found here comes from this script.
build=build/test
if tintwalk_system_sdl_is_compat; then
    # Newer releases (Debian 13) ship SDL 1.2 only as sdl12-compat: the
    # ordinary build already runs every test on it.
    system_compat=$(pkg-config --modversion sdl)
    compat=
    echo "== g++ build and tests (the system's SDL 1.2 is sdl12-compat $system_compat)"
else
    system_compat=
    compat=$(tintwalk_fetch_sdl12_compat "$root/build/sdl12-compat")
    echo "== g++ build and tests, the whole-program ones also against sdl12-compat"
fi
cmake --preset test -DTINTWALK_SDL12_COMPAT_DIR="$compat" >/dev/null
cmake --build --preset test -j "$jobs" >/dev/null
[ -z "$compat" ] || tintwalk_check_loads_compat "$build/tintwalk" "$compat"
ctest --preset test -j "$jobs"

if [ -n "$system_compat" ]; then
    echo "== no separate build against the sdl12-compat headers:" \
        "the system's SDL 1.2 is sdl12-compat $system_compat, which the g++ build used"
else
    echo "== g++ build against the sdl12-compat headers, whole-program tests on sdl12-compat"
    compat_build=build/compat
    # The compat preset's PKG_CONFIG_PATH points at the folder this makes.
    compat_pkgconfig=$(tintwalk_fetch_sdl12_compat_dev "$root/build/sdl12-compat")
    [ "$compat_pkgconfig" = "$root/build/sdl12-compat/pkgconfig" ] ||
        { echo "the sdl12-compat pkg-config files are not where the compat preset looks" >&2; exit 1; }
    cmake --preset compat -DTINTWALK_SDL12_COMPAT_DIR="$compat" >/dev/null
    cmake --build --preset compat -j "$jobs" >/dev/null
    grep -q "$root/build/sdl12-compat" "$compat_build/CMakeCache.txt" ||
        { echo "the compat build did not pick up the sdl12-compat headers" >&2; exit 1; }
    tintwalk_check_loads_compat "$compat_build/tintwalk" "$compat"
    ctest --preset compat -j "$jobs"
fi

echo "== clang++ build and tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs" >/dev/null
# The tool closes standard error at exit, before the leak check reports, so
# every report goes to a file; any report there fails the run. Some tests
# run the tool as nobody, so the folder and the suppressions live under
# /tmp, where every user reaches them, not in a checkout that may sit in
# root's own home.
sanitizer_work=$(mktemp -d /tmp/tintwalk-sanitizer.XXXXXX)
trap 'rm -rf "$sanitizer_work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
chmod 755 "$sanitizer_work"
reports=$sanitizer_work/reports
mkdir -m 1777 "$reports"
cp tests/lsan.supp "$sanitizer_work/lsan.supp"
chmod 644 "$sanitizer_work/lsan.supp"
status=0
ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0" \
LSAN_OPTIONS="suppressions=$sanitizer_work/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
    ctest --preset sanitize -j "$jobs" || status=$?
found=$(grep -l -E 'ERROR: |runtime error|SUMMARY: ' "$reports"/* 2>/dev/null || true)
if [ -n "$found" ]; then
    for report in $found; do
        echo "--- $report"
        cat "$report"
    done
    echo "sanitizer reports were written" >&2
    status=1
fi
exit $status
