// SPDX-License-Identifier: Zlib
#include "app/arguments.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "signals/exit_status.h"
#include "support/shared_constants.h"

namespace {

// Tests how the command line is judged, how the rate's text becomes a number and how the settings
// are printed. Each table row goes through run_check, which builds an argv as main would get it,
// captures standard output and returns status, output and settings together. The other tests call
// the functions directly, because they compare addresses or need no argv. Output is compared
// whole, so an extra or missing byte fails.
struct ArgumentCase {
    std::vector<std::string> args;  // without the program name
    std::string printed;
    int status;
    int back_color;  // checked only when accepted
};

// The argument texts live only inside run_check, so what the settings point
// at is copied out before they go.
struct checked {
    int status;
    std::string printed;
    run_settings settings;
    std::string imgfilename;
};

checked run_check(const std::vector<std::string> &args)
{
    std::vector<std::string> owned = {"tintwalk"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // By reference, as argv must point into owned itself, which may not change from here on. For
    // an empty argument &arg[0] is the address of its terminating zero, so it arrives as "".
    for (auto &arg : owned)
        argv.push_back(&arg[0]);
    // argv ends with a null pointer, as main's does; the count passed does not include it.
    argv.push_back(nullptr);
    checked result{};
    testing::internal::CaptureStdout();
    result.status = check_arguments(static_cast<int>(owned.size()), argv.data(), &result.settings);
    // Moves what stdio still buffers into the capture before it is read.
    fflush(stdout);
    result.printed = testing::internal::GetCapturedStdout();
    // After a refusal the pointer may still be the null it was initialised to, and a string cannot
    // be made from that.
    if (result.status == 0)
        result.imgfilename = result.settings.imgfilename;
    return result;
}

TEST(CheckArguments, TableOfArgumentLists)
{
    // The color is 0 as a mere filler in refused rows. "-white" and "-bw" show that only the
    // letter after the '-' counts: "-bw" is taken as b. The lone '-' needs its length spelled out,
    // 22 characters and the zero, since a string made from the literal alone would stop before
    // that zero.
    const std::vector<ArgumentCase> cases = {
        {{}, usage_text, exit_usage, 0},
        {{"pic.png"}, usage_text, exit_usage, 0},
        {{"pic.png", "-w"}, usage_text, exit_usage, 0},
        {{"pic.png", "-w", "10", "extra"}, usage_text, exit_usage, 0},
        {{"pic.png", "w", "10"}, "invalid option", exit_usage, 0},
        {{"pic.png", "", "10"}, "invalid option", exit_usage, 0},
        {{"pic.png", "+w", "10"}, "invalid option", exit_usage, 0},
        {{"pic.png", "-W", "10"}, "invalid color symbol: W", exit_usage, 0},
        {{"pic.png", "-x", "10"}, "invalid color symbol: x", exit_usage, 0},
        {{"pic.png", "--w", "10"}, "invalid color symbol: -", exit_usage, 0},
        // A lone '-': the symbol is the terminating zero, printed as a byte.
        {{"pic.png", "-", "10"}, std::string("invalid color symbol: \0", 23), exit_usage, 0},
        // The option is checked before the rate is looked at.
        {{"pic.png", "-q", "abc"}, "invalid color symbol: q", exit_usage, 0},
        {{"pic.png", "-w", "10"}, "", exit_ok, 255},
        {{"pic.png", "-white", "10"}, "", exit_ok, 255},
        {{"pic.png", "-b", "10"}, "", exit_ok, 0},
        {{"pic.png", "-black", "10"}, "", exit_ok, 0},
        {{"pic.png", "-bw", "10"}, "", exit_ok, 0},
        {{"", "-b", "0"}, "", exit_ok, 0},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const auto &arg : c.args)
            label += "[" + arg + "]";
        // Names the row in each failure, as all rows share the same checks.
        SCOPED_TRACE(label);
        checked result = run_check(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.printed, c.printed);
        if (c.status == exit_ok) {
            EXPECT_EQ(result.settings.back_color, c.back_color);
            EXPECT_EQ(result.imgfilename, c.args[0]);
        }
    }
}

TEST(CheckArguments, AcceptedArgumentsAreUsedInPlace)
{
    std::string picture = "pics/pic.png", option = "-w", rate = "+010";
    std::vector<char *> argv = {const_cast<char *>("tintwalk"), &picture[0], &option[0], &rate[0],
                                nullptr};
    run_settings settings{};
    ASSERT_EQ(check_arguments(4, argv.data(), &settings), exit_ok);
    // Both sides are char pointers, so this compares addresses, not text: a copy with equal
    // content would fail.
    EXPECT_EQ(settings.imgfilename, picture.c_str());
    EXPECT_EQ(settings.rate_text, rate.c_str());
    // The leading zero does not make it octal, which would give 8.
    EXPECT_EQ(settings.fade_rate, 10);
}

TEST(ReadRate, FollowsAtoiAndClampsBeyondThirtyTwoBits)
{
    // Reading stops at the first character that does not fit, and a text without leading digits is
    // 0; "+-3" is 0 because only one sign is taken. The clamp starts one past each limit, at
    // 2147483648 and -2147483649. Thirty digits that are mostly leading zeros still give 12, so it
    // is the value that clamps and not the length.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"10", 10},
        {" 7", 7},
        {"\t\n\v\f\r 42", 42},
        {"+5", 5},
        {"-20", -20},
        {"12abc", 12},
        {"1.5", 1},
        {"0x10", 0},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+-3", 0},
        {"- 3", 0},
        {"300", 300},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999", INT32_MAX},
        {"000000000000000000000000000012", 12},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999999999", INT32_MIN},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(read_rate(text.c_str()), expected) << "rate text [" << text << "]";
}

TEST(PrintSettings, TwoLinesWithSignedValues)
{
    // The last row's text and number differ, which shows that the number is what gets printed.
    const std::vector<std::pair<run_settings, std::string>> cases = {
        {{"p", 255, 10, "10"}, settings_w10},
        {{"p", 0, -20, "-20"}, "back_color: 0\nfade: -20\n"},
        {{"p", 255, INT32_MIN, "-3000000000"}, "back_color: 255\nfade: -2147483648\n"},
    };
    for (const auto &[settings, expected] : cases) {
        testing::internal::CaptureStdout();
        print_settings(&settings);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    }
}

}  // namespace
