// SPDX-License-Identifier: Zlib
// A decoder child that cannot be started, or cannot set up its channel
// under the caller's descriptor limit, and a standard error that is a
// socket: each run says why in the load message's place, or works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/strace_run.h"

namespace {

void expect_load_failure(const tool_result &result, const temp_dir &dir, const std::string &why)
{
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, output_w10_pic + "IMG_Load: " + why + "\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"pic.png"});
}

struct StartFault {
    const char *call;
    const char *inject;  // strace's -e inject=
    const char *why;     // the reason the run prints
};

class StartFaults : public testing::TestWithParam<StartFault> {};

void PrintTo(const StartFault &fault, std::ostream *os)
{
    *os << fault.inject;
}

// Each call the run makes to start the child fails once, as it may on a
// machine out of processes or descriptors, or a kernel without pidfds.
TEST_P(StartFaults, AreTheLoadFailure)
{
    if (!strace_found())
        GTEST_SKIP() << strace_missing;
    const StartFault &fault = GetParam();
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    traced_run run = run_traced(dir, "pic.png",
                                {"-e", std::string("trace=") + fault.call, "-e",
                                 std::string("inject=") + fault.inject},
                                0);
    expect_load_failure(run.result, dir, fault.why);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFaults,
    testing::Values(StartFault{"pipe2", "pipe2:error=EMFILE:when=1", "Too many open files"},
                    StartFault{"pipe2", "pipe2:error=EMFILE:when=3", "Too many open files"},
                    StartFault{"clone", "clone:error=EAGAIN", "Resource temporarily unavailable"},
                    StartFault{"pidfd_open", "pidfd_open:error=ENOSYS", "Function not implemented"}),
    [](const testing::TestParamInfo<StartFault> &info) {
        return test_case_name(info.param.inject);
    });

struct DescriptorLimit {
    rlim_t limit;
    const char *why;  // nullptr: the run works
};

class DescriptorLimits : public testing::TestWithParam<DescriptorLimit> {};

void PrintTo(const DescriptorLimit &limit, std::ostream *os)
{
    *os << "ulimit -n " << limit.limit;
}

// Too few for the run's own pipes, too few for the child to move its
// channel into place, and enough.
TEST_P(DescriptorLimits, AreTheLoadFailureOrEnough)
{
    const DescriptorLimit &limit = GetParam();
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    tool_options options = in_dir(dir.path);
    options.limits = {{RLIMIT_NOFILE, limit.limit, limit.limit}};
    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    if (limit.why != nullptr) {
        expect_load_failure(result, dir, limit.why);
        return;
    }
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, output_w10_pic);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorLimits,
                         testing::Values(DescriptorLimit{5, "Too many open files"},
                                         DescriptorLimit{10, "Too many open files"},
                                         DescriptorLimit{32, nullptr}),
                         [](const testing::TestParamInfo<DescriptorLimit> &info) {
                             return "ulimit_n_" + std::to_string(info.param.limit);
                         });

// The decoder's words reach a standard error that is a socket (a
// service's, under systemd's journal), which is sent to without waiting.
TEST(StandardError, ASocketGetsTheDecodersWords)
{
    const std::string warning = "libpng warning: iCCP: known incorrect sRGB profile\n";
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    tool_options options = in_dir(dir.path);
    options.env = {{"LD_PRELOAD", std::string(TINTWALK_LYING_CHILD)},
                   {"TINTWALK_TEST_CHILD", "says"},
                   {"TINTWALK_TEST_CHILD_SAYS", warning}};
    options.error_to_socket = true;
    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, output_w10_pic);
    EXPECT_EQ(result.err, warning);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
}

}  // namespace
