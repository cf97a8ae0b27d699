// SPDX-License-Identifier: Zlib
// Every message a failed decode can end with, from the child's report,
// what the run received and how the child ended: one row each.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "decode/channel.h"
#include "decode/failure.h"
#include "decode/receive.h"
#include "signals/time_limits.h"

namespace {

const std::string stall = std::to_string(decode_stall_seconds);

struct FailureCase {
    const char *name;
    int32_t stage;
    std::string reason;     // the report's reason field, as the child left it
    child_ending ended;
    std::string expected;
    // What the receiver saw.
    bool invalid = false;
    bool no_surface = false;
    std::string no_surface_reason = "";
    int32_t width = 0, height = 0;  // the report's, or the header's for invalid and done
    int32_t error_number = 0;
    int32_t xcf_version = 0;
    bool complete = false;  // every pixel arrived
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

child_ending exited(int status)
{
    child_ending ended;
    ended.code = CLD_EXITED;
    ended.status = status;
    return ended;
}

child_ending killed(int sig, bool at_cpu_kill_limit = false)
{
    child_ending ended;
    ended.code = CLD_KILLED;
    ended.status = sig;
    ended.at_cpu_kill_limit = at_cpu_kill_limit;
    return ended;
}

child_ending dumped(int sig)
{
    child_ending ended = killed(sig);
    ended.code = CLD_DUMPED;
    return ended;
}

child_ending stalled(child_ending ended)
{
    ended.stalled = true;
    return ended;
}

FailureCase with_header(FailureCase c, int32_t width, int32_t height)
{
    c.width = width;
    c.height = height;
    return c;
}

class FailureMessage : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureMessage, SaysWhyInOneLine)
{
    const FailureCase &c = GetParam();
    decode_report report{};
    report.stage = c.stage;
    report.width = c.width;
    report.height = c.height;
    report.error_number = c.error_number;
    report.xcf_version = c.xcf_version;
    // Filled to the end, as a child may leave it: no zero after the reason.
    memset(report.reason, 0, sizeof report.reason);
    memcpy(report.reason, c.reason.data(), std::min(c.reason.size(), sizeof report.reason));
    received_results got;
    got.invalid = c.invalid;
    got.no_surface = c.no_surface;
    got.no_surface_reason = c.no_surface_reason;
    got.header.width = c.width;
    got.header.height = c.height;
    if (c.complete) {
        got.header_bytes = sizeof got.header;
        got.complete = true;
    }
    EXPECT_EQ(failure_line(decode_failure(report, got, c.ended, "pics/photo.png")), c.expected);
}

const std::string long_reason(reason_size, 'a');

INSTANTIATE_TEST_SUITE_P(
    Endings, FailureMessage,
    testing::Values(
        // No progress for the stall period, at each stage, whatever else
        // happened after.
        FailureCase{"stalled_loading", stage_loading, "", stalled(killed(SIGKILL)),
                    "IMG_Load: decoding stopped: no answer in " + stall + " s\n"},
        FailureCase{"stalled_starting", stage_starting, "", stalled(killed(SIGKILL)),
                    "IMG_Load: decoding stopped: no answer in " + stall + " s\n"},
        FailureCase{"stalled_converting", stage_converting, "", stalled(killed(SIGKILL)),
                    "SDL_DisplayFormat: conversion stopped: no answer in " + stall + " s\n"},
        FailureCase{"stalled_sending", stage_sending, "", stalled(exited(0)),
                    "SDL_DisplayFormat: conversion stopped: no answer in " + stall + " s\n"},
        // The run's own surface could not be made.
        FailureCase{"no_surface", stage_sending, "", killed(SIGKILL),
                    "SDL_DisplayFormat: Out of memory\n", false, true, "Out of memory"},
        FailureCase{"no_surface_blank", stage_sending, "", killed(SIGKILL),
                    "SDL_DisplayFormat: no reason given by the decoder\n", false, true, " \t"},
        // A header or stream that lies.
        with_header(FailureCase{"invalid_header", stage_sending, "", killed(SIGKILL),
                                "IMG_Load: invalid picture size 37x0\n", true},
                    37, 0),
        // Ended by a signal, at each stage.
        FailureCase{"segfault_loading", stage_loading, "", killed(SIGSEGV),
                    "IMG_Load: decoding stopped: Segmentation fault\n"},
        FailureCase{"dumped_loading", stage_loading, "", dumped(SIGABRT),
                    "IMG_Load: decoding stopped: Aborted\n"},
        FailureCase{"killed_converting", stage_converting, "", killed(SIGKILL),
                    "SDL_DisplayFormat: conversion stopped: Killed\n"},
        FailureCase{"bad_system_call", stage_loading, "", killed(SIGSYS),
                    "IMG_Load: decoding stopped: Bad system call\n"},
        FailureCase{"soft_cpu_limit", stage_loading, "", killed(SIGXCPU),
                    "IMG_Load: decoding stopped: CPU time limit exceeded\n"},
        // The kernel's SIGKILL at the hard CPU limit is the CPU limit's.
        FailureCase{"hard_cpu_limit", stage_loading, "", killed(SIGKILL, true),
                    "IMG_Load: decoding stopped: CPU time limit exceeded\n"},
        FailureCase{"hard_cpu_limit_converting", stage_converting, "", killed(SIGKILL, true),
                    "SDL_DisplayFormat: conversion stopped: CPU time limit exceeded\n"},
        FailureCase{"other_signal_at_cpu_limit", stage_loading, "", killed(SIGSEGV, true),
                    "IMG_Load: decoding stopped: Segmentation fault\n"},
        // The load refused, with a reason, a blank one, or one to clean.
        FailureCase{"load_refused", stage_load_refused, "Unsupported image format", exited(1),
                    "IMG_Load: Unsupported image format\n"},
        FailureCase{"load_refused_empty", stage_load_refused, "", exited(1),
                    "IMG_Load: no reason given by the decoder\n"},
        FailureCase{"load_refused_space", stage_load_refused, " ", exited(1),
                    "IMG_Load: no reason given by the decoder\n"},
        FailureCase{"load_refused_white_space", stage_load_refused, "\t\n\r\v\f ", exited(1),
                    "IMG_Load: no reason given by the decoder\n"},
        FailureCase{"load_refused_escapes", stage_load_refused, "\x1b[31mred\nline", exited(1),
                    "IMG_Load: ?[31mred?line\n"},
        FailureCase{"load_refused_unterminated", stage_load_refused, long_reason, exited(1),
                    "IMG_Load: " + long_reason + "\n"},
        // The size check in the child.
        with_header(FailureCase{"bad_size", stage_bad_size, "", exited(1),
                                "IMG_Load: invalid picture size -5x70000\n"},
                    -5, 70000),
        // The conversion refused.
        FailureCase{"convert_refused", stage_convert_refused, "Out of memory", exited(1),
                    "SDL_DisplayFormat: Out of memory\n"},
        FailureCase{"convert_refused_empty", stage_convert_refused, "", exited(1),
                    "SDL_DisplayFormat: no reason given by the decoder\n"},
        FailureCase{"convert_refused_space", stage_convert_refused, "  ", exited(1),
                    "SDL_DisplayFormat: no reason given by the decoder\n"},
        // The sandbox could not be built, or the child's descriptors set.
        FailureCase{
            "sandbox_failed", stage_sandbox_failed, "", exited(1),
            "IMG_Load: decoding stopped: no sandbox on this system: Function not implemented\n",
            false, false, "", 0, 0, ENOSYS},
        // An error number that names no error is no reason.
        FailureCase{"sandbox_error_negative", stage_sandbox_failed, "", exited(1),
                    "IMG_Load: no reason given by the decoder\n", false, false, "", 0, 0, -7},
        FailureCase{"sandbox_error_lowest", stage_sandbox_failed, "", exited(1),
                    "IMG_Load: no reason given by the decoder\n", false, false, "", 0, 0,
                    INT32_MIN},
        FailureCase{"sandbox_error_zero", stage_sandbox_failed, "", exited(1),
                    "IMG_Load: no reason given by the decoder\n", false, false, "", 0, 0, 0},
        FailureCase{"sandbox_error_past_the_last", stage_sandbox_failed, "", exited(1),
                    "IMG_Load: no reason given by the decoder\n", false, false, "", 0, 0, 4096},
        FailureCase{"channels_failed", stage_channels_failed, "", exited(1),
                    "IMG_Load: Operation not permitted\n", false, false, "", 0, 0, EPERM},
        FailureCase{"channels_error_zero", stage_channels_failed, "", exited(1),
                    "IMG_Load: no reason given by the decoder\n", false, false, "", 0, 0, 0},
        FailureCase{"channels_error_highest", stage_channels_failed, "", exited(1),
                    "IMG_Load: no reason given by the decoder\n", false, false, "", 0, 0,
                    INT32_MAX},
        // XCF versions: one SDL_image misreads, and numbers no file holds.
        FailureCase{"xcf_too_new", stage_xcf_too_new, "", exited(1),
                    "IMG_Load: XCF version 11 is not supported\n", false, false, "", 0, 0, 0, 11},
        FailureCase{"xcf_version_too_long", stage_xcf_too_new, "", exited(1),
                    "IMG_Load: decoding stopped: exit status 1\n", false, false, "", 0, 0, 0, 1000},
        FailureCase{"xcf_version_negative", stage_xcf_too_new, "", exited(1),
                    "IMG_Load: decoding stopped: exit status 1\n", false, false, "", 0, 0, 0, -1},
        // Versions SDL_image reads: the child never stops at them.
        FailureCase{"xcf_version_zero", stage_xcf_too_new, "", exited(1),
                    "IMG_Load: decoding stopped: exit status 1\n", false, false, "", 0, 0, 0, 0},
        FailureCase{"xcf_version_ten", stage_xcf_too_new, "", exited(1),
                    "IMG_Load: decoding stopped: exit status 1\n", false, false, "", 0, 0, 0, 10},
        // A report that the child's end does not fit: it gave up, it says,
        // but exited as done, or after handing back the whole picture; it
        // was done, but exited as having given up.
        FailureCase{"load_refused_exit_0", stage_load_refused, "Unsupported image format",
                    exited(0), "IMG_Load: decoding stopped: exit status 0\n"},
        FailureCase{"load_refused_exit_2", stage_load_refused, "Unsupported image format",
                    exited(2), "IMG_Load: decoding stopped: exit status 2\n"},
        FailureCase{"xcf_too_new_after_the_picture", stage_xcf_too_new, "", exited(1),
                    "IMG_Load: decoding stopped: exit status 1\n", false, false, "", 13, 7, 0, 11,
                    true},
        FailureCase{"done_complete_exit_1", stage_done, "", exited(1),
                    "IMG_Load: decoding stopped: exit status 1\n", false, false, "", 13, 7, 0, 0,
                    true},
        // Done, it said, but the pixels did not all come.
        with_header(FailureCase{"done_short", stage_done, "", exited(0),
                                "IMG_Load: invalid picture size 37x23\n"},
                    37, 23),
        // An exit at a stage that gives no reason, or at none there is.
        FailureCase{"exited_loading", stage_loading, "", exited(1),
                    "IMG_Load: decoding stopped: exit status 1\n"},
        FailureCase{"exited_unknown_stage", 77, "", exited(3),
                    "IMG_Load: decoding stopped: exit status 3\n"},
        FailureCase{"exited_negative_stage", -1, "", exited(0),
                    "IMG_Load: decoding stopped: exit status 0\n"}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST(StartFailureMessage, SaysWhyThereIsNoChild)
{
    EXPECT_EQ(failure_line(start_failure(system_failure("pipe2", EMFILE))),
              "IMG_Load: Too many open files\n");
    EXPECT_EQ(failure_line(start_failure(system_failure("fork", EAGAIN))),
              "IMG_Load: Resource temporarily unavailable\n");
    EXPECT_EQ(failure_line(start_failure(system_failure("pidfd_open", 0))),
              "IMG_Load: no reason given by the decoder\n");
}

// The open's error number is the child's word: only a refused load with a
// number that names an error gives the line for standard error.
TEST(OpenFailureLine, NamesTheSystemsReasonOnlyForAnErrorTheChildCouldHaveMet)
{
    const struct {
        const char *name;
        int32_t stage;
        int32_t open_error;
        child_ending ended;
        std::string expected;
    } cases[] = {
        {"missing", stage_load_refused, ENOENT, exited(1),
         "tintwalk: cannot open pics/photo.png: No such file or directory\n"},
        {"folder", stage_load_refused, EISDIR, exited(1),
         "tintwalk: cannot open pics/photo.png: Is a directory\n"},
        {"refused", stage_load_refused, EACCES, exited(1),
         "tintwalk: cannot open pics/photo.png: Permission denied\n"},
        {"no_error", stage_load_refused, 0, exited(1), ""},
        {"negative", stage_load_refused, -2, exited(1), ""},
        {"beyond_every_error", stage_load_refused, 100000, exited(1), ""},
        {"largest", stage_load_refused, INT32_MAX, exited(1), ""},
        {"smallest", stage_load_refused, INT32_MIN, exited(1), ""},
        // A number beside another outcome is not why the run failed.
        {"converting", stage_convert_refused, ENOENT, exited(1), ""},
        {"bad_size", stage_bad_size, ENOENT, exited(1), ""},
        {"crashed", stage_load_refused, ENOENT, killed(SIGSEGV), ""},
        {"stalled", stage_load_refused, ENOENT, stalled(exited(1)), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        decode_report report{};
        report.stage = c.stage;
        report.open_error = c.open_error;
        EXPECT_EQ(cannot_open_line(decode_failure(report, received_results(), c.ended,
                                                  "pics/photo.png")),
                  c.expected);
    }
    // An empty name is the name as typed too: its open fails like any other.
    decode_report report{};
    report.stage = stage_load_refused;
    report.open_error = ENOENT;
    EXPECT_EQ(cannot_open_line(decode_failure(report, received_results(), exited(1), "")),
              "tintwalk: cannot open : No such file or directory\n");
}

}  // namespace
