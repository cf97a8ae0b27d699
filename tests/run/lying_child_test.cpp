// SPDX-License-Identifier: Zlib
// Decoder children that lie about the picture they hand back or misbehave
// in other ways, played by a library preloaded into the tool
// (support/lying_child.cpp): the run must catch every lie, end every wait
// once the child has made no progress for the stall period, and pass on
// only clean text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/expect_faded.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/watch_processes.h"

namespace {

#ifndef TINTWALK_DECODE_CPU_SECONDS
#error "the build sets TINTWALK_DECODE_CPU_SECONDS"
#endif
// The run gives up on a child that has made no progress for as long as its
// CPU limit, in the test builds; the test gives it a minute more before it
// calls the run hung.
constexpr int stall_seconds = TINTWALK_DECODE_CPU_SECONDS < 30 ? TINTWALK_DECODE_CPU_SECONDS : 30;
constexpr int hung_after_seconds = stall_seconds + 60;
constexpr size_t error_output_budget = 64 * 1024;

const std::string lied = "IMG_Load: invalid picture size 37x23\n";  // rgb24.png is 37x23
const std::string no_answer =
    "IMG_Load: decoding stopped: no answer in " + std::to_string(stall_seconds) + " s\n";
const std::string bad_call = "IMG_Load: decoding stopped: Bad system call\n";
const std::string conversion_no_answer = "SDL_DisplayFormat: conversion stopped: no answer in " +
                                         std::to_string(stall_seconds) + " s\n";

// Every kind of text a terminal would act on, with text it would only show.
const std::string escapes =
    "\x1b]0;owned\x07"
    "\x1b[31mred\x1b[0m\n"
    "raw C1: \x9b"
    "1m\n"
    "encoded C1: \xc2\x9b"
    "1m\n"
    "delete: \x7f, return: \r\n"
    "invalid: \xff\xfe \xc0\xaf \xe2\x28\xa1\n"
    "valid: \xc3\xa9 \xe2\x98\x85\ttab\n";
const std::string escapes_cleaned =
    "?]0;owned?"
    "?[31mred?[0m\n"
    "raw C1: ?1m\n"
    "encoded C1: ?1m\n"
    "delete: ?, return: ?\n"
    "invalid: ?? ?? ?(?\n"
    "valid: \xc3\xa9 \xe2\x98\x85\ttab\n";

const std::string warning = "libpng warning: iCCP: known incorrect sRGB profile\n";

// What reaches the user of a flood of text: its first 64 KiB, as sent.
std::string flood_head(const std::string &text)
{
    std::string head;
    while (head.size() < error_output_budget)
        head += text;
    return head.substr(0, error_output_budget);
}

struct ChildRole {
    const char *role;     // TINTWALK_TEST_CHILD for the preloaded library
    std::string says;     // TINTWALK_TEST_CHILD_SAYS
    int status;
    std::string message;  // on standard output, after the settings and the name
    std::string err;      // standard error, exactly
};

void PrintTo(const ChildRole &c, std::ostream *os)
{
    *os << c.role;
}

class LyingChild : public testing::TestWithParam<ChildRole> {};

TEST_P(LyingChild, IsCaughtAndTheRunEndsAsItShould)
{
    const ChildRole &c = GetParam();
    ASSERT_TRUE(become_subreaper()) << strerror(errno);
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    tool_options options = in_dir(dir.path);
    options.env = {{"LD_PRELOAD", std::string(TINTWALK_LYING_CHILD)},
                   {"TINTWALK_TEST_CHILD", std::string(c.role)},
                   {"TINTWALK_TEST_CHILD_SAYS", c.says}};

    running_tool tool = start_tool({"pic.png", "-w", "10"}, options);
    tool_result result = finish_tool_within(&tool, hung_after_seconds);
    std::vector<std::string> strays = stray_children(stray_wait_ms);
    ASSERT_FALSE(result.timed_out) << "the run was still waiting " << hung_after_seconds
                                   << " s on: " << result.out;
    EXPECT_EQ(strays, std::vector<std::string>{}) << "left running after the run ended";
    ASSERT_EQ(result.signal, 0) << "killed by " << strsignal(result.signal) << ": " << result.out;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, output_w10_pic + c.message);
    EXPECT_LE(result.err.size(), error_output_budget);
    EXPECT_EQ(result.err, c.err);
    if (c.status == 0) {
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
        expect_faded_picture(dir.file("pic.png"), true, 10, dir.file("fade_w10_pic.bmp"));
    } else {
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"pic.png"}) << "nothing written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, LyingChild,
    testing::Values(
        // Lies about the hand-back.
        ChildRole{"pitch-lie", "", 1, lied, ""}, ChildRole{"byte-count-lie", "", 1, lied, ""},
        ChildRole{"no-rows", "", 1, "IMG_Load: invalid picture size 37x0\n", ""},
        ChildRole{"one-byte-short", "", 1, lied, ""}, ChildRole{"one-byte-extra", "", 1, lied, ""},
        ChildRole{"header-then-end", "", 1, "SDL_DisplayFormat: conversion stopped: Killed\n", ""},
        ChildRole{"done-short", "", 1, lied, ""},
        // Waits that only the stall bound ends, and a signal the filter refuses.
        ChildRole{"futex-wait", "", 1, no_answer, ""}, ChildRole{"self-stop", "", 1, bad_call, ""},
        // Timed sleeps, which would each use a little CPU time at every
        // wake-up, with or without a byte or a line between them: the
        // filter ends them at the first.
        ChildRole{"timed-sleeps", "futex", 1, bad_call, ""},
        ChildRole{"timed-sleeps", "clock_nanosleep", 1, bad_call, ""},
        ChildRole{"timed-sleeps", "ppoll", 1, bad_call, ""},
        ChildRole{"timed-sleeps", "pselect6", 1, bad_call, ""},
        ChildRole{"timed-sleeps", "epoll_pwait", 1, bad_call, ""},
        ChildRole{"timed-sleeps-handing-back", "futex", 1, bad_call, ""},
        ChildRole{"timed-sleeps-handing-back", "clock_nanosleep", 1, bad_call, ""},
        ChildRole{"timed-sleeps-talking", "futex", 1, bad_call, "zzz\n"},
        ChildRole{"timed-sleeps-talking", "ppoll", 1, bad_call, "zzz\n"},
        // Its pipes closed before the picture: the run need not wait.
        ChildRole{"pipes-closed", "", 1, "IMG_Load: decoding stopped: Killed\n", ""},
        // Its pipes closed after the whole picture: only the stall bound ends it.
        ChildRole{"sent-then-blocked", "", 1, conversion_no_answer, ""},
        // Text on standard error, and a good picture after it.
        ChildRole{"says", escapes, 0, "", escapes_cleaned},
        ChildRole{"flood", warning, 0, "", flood_head(warning)},
        // Probes the filter answers with an error instead of a kill.
        ChildRole{"stat-by-path", "", 0, "", ""}, ChildRole{"tty-probe", "", 0, "", ""},
        // No sandbox to be had: nothing is decoded, and the message says why.
        ChildRole{
            "no-seccomp", "", 1,
            "IMG_Load: decoding stopped: no sandbox on this system: Function not implemented\n",
            ""},
        ChildRole{"seccomp-refused", "", 1,
                  "IMG_Load: decoding stopped: no sandbox on this system: Invalid argument\n", ""},
        // Reasons that say nothing, at both stages, and stale ones that
        // were never the failure's.
        ChildRole{"blank-load-reason", "", 1, "IMG_Load: no reason given by the decoder\n", ""},
        ChildRole{"blank-conversion-reason", "", 1,
                  "SDL_DisplayFormat: no reason given by the decoder\n", ""},
        ChildRole{"stale-load-reason", "", 1, "IMG_Load: no reason given by the decoder\n", ""},
        ChildRole{"stale-conversion-reason", "", 1,
                  "SDL_DisplayFormat: no reason given by the decoder\n", ""},
        // Reports the child's end does not fit: the generic reason, not theirs.
        ChildRole{"xcf-version-zero", "", 1, "IMG_Load: decoding stopped: exit status 1\n", ""},
        ChildRole{"sent-then-failed", "", 1, "IMG_Load: decoding stopped: exit status 1\n", ""},
        // Not the child: the run's copy for the fade cannot be made.
        ChildRole{"fade-copy-fails", "", 1, "SDL_ConvertSurface: Out of memory\n", ""}),
    [](const testing::TestParamInfo<ChildRole> &info) {
        std::string name = info.param.role;
        if (name.rfind("timed-sleeps", 0) == 0)
            name += "-" + info.param.says;
        return test_case_name(name);
    });

#ifdef TINTWALK_SANITIZED
// A bug the sanitizer finds in the decoder comes out whole, with its stack:
// the runtime lists the stack's modules from /proc/self/maps, which the
// filter forbids opening, and a report cut there shows nothing of where
// the bug is.
TEST(SanitizerReport, FromTheDecoderKeepsItsStack)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    tool_options options = in_dir(dir.path);
    options.env = {{"LD_PRELOAD", std::string(TINTWALK_LYING_CHILD)},
                   {"TINTWALK_TEST_CHILD", "heap-overflow"}};
    running_tool tool = start_tool({"pic.png", "-w", "10"}, options);
    tool_result result = finish_tool_within(&tool, hung_after_seconds);
    ASSERT_FALSE(result.timed_out) << result.out;
    EXPECT_NE(result.err.find("ERROR: AddressSanitizer: heap-buffer-overflow"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("    #1 0x"), std::string::npos) << "no stack: " << result.err;
    EXPECT_NE(result.err.find("lying_child"), std::string::npos)
        << "the stack names no module: " << result.err;
    EXPECT_NE(result.err.find("SUMMARY: AddressSanitizer"), std::string::npos)
        << "cut short: " << result.err;
    EXPECT_EQ(result.out.find("Bad system call"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"pic.png"}) << "nothing written";
}
#endif

}  // namespace
