// SPDX-License-Identifier: Zlib
// The three arguments and the settings derived from them.
#pragma once

#include <cstdint>

inline constexpr int back_color_white = 255;
inline constexpr int back_color_black = 0;

// The argument texts are used in place, never copied.
struct run_settings {
    const char *imgfilename;
    int32_t back_color;  // back_color_white or back_color_black
    int32_t fade_rate;
    const char *rate_text;
};

// Reads argv into *settings. Returns exit_ok when the arguments are
// accepted; otherwise prints the one message that says why and returns
// exit_usage.
int check_arguments(int argc, char **argv, run_settings *settings);

// When --help or --version is the one argument, prints the help (the usage
// line, a line on each argument) or the version on standard output and
// returns true: the run is then done. Any other call returns false and
// prints nothing.
bool answer_help_or_version(int argc, char **argv);

// atoi's reading of a decimal number (leading white space, one optional
// sign, digits up to the first non-digit; 0 when there are none), except
// that a number beyond the 32-bit range is clamped instead of undefined.
int32_t read_rate(const char *text);

void print_settings(const run_settings *settings);

// Says the output name the run writes, "output <name>" with no newline, or
// where output_name is null that the name would be too long.
void print_output_name(const char *output_name);
