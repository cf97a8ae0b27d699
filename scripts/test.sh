#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what the tests need beyond building, if missing, builds, and
# runs every test through CTest: once built with g++ (where the system has
# classic SDL 1.2, the whole-program tests a second time against
# sdl12-compat, and once more built against its headers), once with
# clang++ under AddressSanitizer and UndefinedBehaviorSanitizer (with the three
# fuzz targets). Each build's tests run even when an earlier build's fail;
# the run ends with one line per build: passed, failed, skipped, and the
# skips counted by reason. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib/setup.sh
tintwalk_test_setup

# Prints the verdict of one ctest run from the JUnit file it wrote: NAME:
# how many tests passed, failed and were skipped, and the skips counted by
# reason. A test's reason is what GoogleTest prints under its "Skipped"
# line, or else the last line the test printed.
verdict() {
    local name=$1 junit=$2 totals reasons
    if [ ! -s "$junit" ]; then
        echo "$name: no results (ctest wrote no $junit)"
        return
    fi
    {
        read -r totals
        reasons=$(sort -t "$(printf '\t')" -k 1,1nr -k 2 | awk -F '\t' '
            { printf "%s%d \"%s\"", (NR > 1 ? ", " : ""), $1, $2 }')
    } < <(awk '
        function unescape(text) {
            gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text)
            gsub(/&quot;/, "\"", text); gsub(/&apos;/, "\047", text)
            gsub(/&#[0-9]+;/, " ", text); gsub(/&amp;/, "\\&", text)
            return text
        }
        /<testcase / {
            match($0, / status="[a-z]*"/)
            status = substr($0, RSTART + 9, RLENGTH - 10)
            if (status == "run") passed++
            else if (status == "fail") failed++
            else skipped++
            inside = 1; reason = ""; last = ""; after_mark = 0; attribute = ""
            next
        }
        !inside { next }
        /<\/testcase>/ {
            inside = 0
            if (status != "run" && status != "fail") {
                if (reason == "") reason = last
                if (reason == "" && attribute !~ /^SKIP_/) reason = attribute
                if (reason == "") reason = "no reason given"
                count[reason]++
            }
            next
        }
        /^[ \t]*<skipped message="/ {
            match($0, /message="[^"]*"/)
            attribute = unescape(substr($0, RSTART + 9, RLENGTH - 10))
            next
        }
        {
            line = $0
            sub(/^[ \t]*<system-out>/, "", line)
            sub(/<\/system-out>.*/, "", line)
            line = unescape(line)
            if (after_mark && reason == "" && line != "") reason = line
            if (line ~ /: Skipped$/) after_mark = 1
            if (line != "" && line !~ /^\[/) last = line
        }
        END {
            printf "%d %d %d\n", passed, failed, skipped
            for (reason in count) printf "%d\t%s\n", count[reason], reason
        }' "$junit")
    local passed failed skipped
    read -r passed failed skipped <<<"$totals"
    echo "$name: $passed passed, $failed failed, $skipped skipped${reasons:+ ($reasons)}"
}

# Runs ctest with the preset PRESET (the rest are ctest's arguments) and
# keeps the build's verdict line, NAME, for the end; fails as ctest does.
verdicts=()
run_ctest() {
    local name=$1 preset=$2 junit status=0
    shift 2
    junit=$root/build/$preset-junit.xml
    rm -f "$junit"
    ctest --preset "$preset" --output-junit "$junit" "$@" || status=$?
    verdicts+=("$(verdict "$name" "$junit")")
    return "$status"
}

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
status=0
run_ctest "g++ build" test -j "$jobs" || status=1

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
    run_ctest "g++ build against the sdl12-compat headers" compat -j "$jobs" || status=1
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
cp tests/support/lsan.supp "$sanitizer_work/lsan.supp"
chmod 644 "$sanitizer_work/lsan.supp"
ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0" \
LSAN_OPTIONS="suppressions=$sanitizer_work/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
    run_ctest "clang++ sanitizer build" sanitize -j "$jobs" || status=1
found=$(grep -l -E 'ERROR: |runtime error|SUMMARY: ' "$reports"/* 2>/dev/null || true)
if [ -n "$found" ]; then
    for report in $found; do
        echo "--- $report"
        cat "$report"
    done
    echo "sanitizer reports were written" >&2
    status=1
fi
echo "== verdict"
printf '%s\n' "${verdicts[@]}"
exit $status
