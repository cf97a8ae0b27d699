// SPDX-License-Identifier: Zlib
#include "app/arguments.h"

#include <cstdio>
#include <cstring>

#include "app/messages.h"
#include "signals/exit_status.h"

namespace {

constexpr int expected_argc = 4;  // program name, picture, colour option, rate

bool is_atoi_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t read_rate(const char *text)
{
    while (is_atoi_space(*text))
        text++;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';

    // Accumulate toward the sign so that INT32_MIN itself is reachable, and
    // stop growing at the limit so that any number of digits is safe.
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        int digit = *text - '0';
        value = value * 10 + (negative ? -digit : digit);
        if (value > INT32_MAX)
            value = INT32_MAX;
        if (value < INT32_MIN)
            value = INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

bool answer_help_or_version(int argc, char **argv)
{
    if (argc != 2)
        return false;
    if (strcmp(argv[1], app_messages::help_option) == 0) {
        fputs(app_messages::usage, stdout);
        fputs(app_messages::help_lines, stdout);
        return true;
    }
    if (strcmp(argv[1], app_messages::version_option) == 0) {
        // The build passes CMake's project version, kept in one place.
        printf(app_messages::version_line, TINTWALK_VERSION);
        fputs(app_messages::copyright_lines, stdout);
        return true;
    }
    return false;
}

int check_arguments(int argc, char **argv, run_settings *settings)
{
    if (argc != expected_argc) {
        fputs(app_messages::usage, stdout);
        return exit_usage;
    }
    const char *option = argv[2];
    if (option[0] != '-') {
        fputs(app_messages::invalid_option, stdout);
        return exit_usage;
    }
    // Only the letter right after '-' counts; "-white" and "-bw" are fine.
    // For a lone "-" that letter is the terminating zero, and it is printed
    // as such.
    char symbol = option[1];
    if (symbol == 'b') {
        settings->back_color = back_color_black;
    } else if (symbol == 'w') {
        settings->back_color = back_color_white;
    } else {
        printf(app_messages::invalid_color_symbol, symbol);
        return exit_usage;
    }
    settings->imgfilename = argv[1];
    settings->rate_text = argv[3];
    settings->fade_rate = read_rate(argv[3]);
    return exit_ok;
}

void print_settings(const run_settings *settings)
{
    printf(app_messages::back_color_line, static_cast<int>(settings->back_color));
    printf(app_messages::fade_line, static_cast<int>(settings->fade_rate));
}

void print_output_name(const char *output_name)
{
    if (output_name == nullptr)
        fputs(app_messages::output_name_too_long, stdout);
    else
        printf(app_messages::output_line, output_name);
}
