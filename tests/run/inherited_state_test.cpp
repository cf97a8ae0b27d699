// SPDX-License-Identifier: Zlib
// What a caller leaves set for the run changes none of its answers: an
// ignored SIGCHLD, a CPU or file-size limit of the shell's, a standard
// descriptor closed or a pipe whose reader has gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/watch_processes.h"

namespace {

const std::string crashed = "IMG_Load: decoding stopped: Segmentation fault\n";
const std::string spun = "IMG_Load: decoding stopped: CPU time limit exceeded\n";

// The shell's `ulimit -f`, with SIGXFSZ left at its default, which would
// kill a writer that did not ignore it.
TEST(Signals, FileSizeLimitOfTheShellIsAReportedFailure)
{
    temp_dir dir;
    copy_file(fixture_path("large.png"), dir.file("pic.png"));
    write_file(dir.file("fade_w10_pic.bmp"), old_picture);
    tool_options options = in_dir(dir.path);
    options.binary = "/bin/sh";
    tool_result result = run_tool({"-c", "trap - XFSZ; ulimit -f 64 && exec \"$0\" \"$@\"",
                                   tintwalk_binary(), "pic.png", "-w", "10"},
                                  options);
    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, output_w10_pic + "SDL_SaveBMP: File too large\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
    EXPECT_EQ(read_file(dir.file("fade_w10_pic.bmp")), old_picture);
}

// A decoder that fails, and the message it must give.
struct FailingDecode {
    const char *fixture;  // under hostile/
    const char *output;
    const std::string *message;
};

void PrintTo(const FailingDecode &c, std::ostream *os)
{
    *os << c.fixture;
}

std::string failing_decode_name(const testing::TestParamInfo<FailingDecode> &info)
{
    return test_case_name(info.param.fixture);
}

// The run in dir reported the failure in time, by its status and message,
// and wrote nothing.
void expect_failure_reported(const tool_result &result, const std::string &picture,
                             const std::string &output, const std::string &message,
                             const temp_dir &dir)
{
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, settings_w10 + "output " + output + message);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{picture}) << "nothing written";
}

// SIG_IGN survives exec, and with SIGCHLD ignored the kernel reaps a child
// by itself: the run must still learn how its decoder ended.
class IgnoredChildSignal : public testing::TestWithParam<FailingDecode> {};

TEST_P(IgnoredChildSignal, DecoderFailureIsStillReported)
{
    const FailingDecode &c = GetParam();
    temp_dir dir;
    copy_file(fixture_path(std::string("hostile/") + c.fixture), dir.file(c.fixture));
    tool_options options = in_dir(dir.path);
    options.ignored_signals = {SIGCHLD};

    running_tool tool = start_tool({c.fixture, "-w", "10"}, options);
    tool_result result = finish_tool_within(&tool, whole_run_seconds);
    expect_failure_reported(result, c.fixture, c.output, *c.message, dir);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, IgnoredChildSignal,
    testing::Values(FailingDecode{"null-write.gif", "fade_w10_null-write.bmp", &crashed},
                    FailingDecode{"truncated-spins.gif", "fade_w10_truncated-spins.bmp", &spun}),
    failing_decode_name);

// The soft limit on CPU seconds in /proc/<pid>/limits; -1 for unlimited or
// unreadable.
long soft_cpu_limit(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    const std::string label = "Max cpu time";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, label.size(), label) != 0)
            continue;
        std::istringstream fields(line.substr(label.size()));
        long soft = -1;
        fields >> soft;
        return fields ? soft : -1;
    }
    return -1;
}

// The shell's `ulimit -t 2` with a higher hard limit. A spinning decoder
// is stopped at the lower of its own limit and the caller's; the run
// itself, which only waits and passes the decoder's warnings on, stays
// within the caller's limit and reports the stop. One decoder spins
// quietly (the GIF); the other warns as fast as it can while it spins, as
// libpng does on some truncated PNGs (played by the preloaded library, so
// that it floods on every libpng).
struct CpuLimitCase {
    const char *label;
    const char *fixture;
    const char *picture;  // the fixture's name in the run, whose output is fade_w10_pic.bmp
    const char *role;     // for the preloaded library; nullptr: none
};

void PrintTo(const CpuLimitCase &c, std::ostream *os)
{
    *os << c.label;
}

class CallerCpuLimit : public testing::TestWithParam<CpuLimitCase> {};

TEST_P(CallerCpuLimit, SpinningDecoderIsReportedNotFatal)
{
    constexpr rlim_t caller_soft_seconds = 2;
    constexpr rlim_t caller_hard_seconds = 30;
    const CpuLimitCase &c = GetParam();
    temp_dir dir;
    copy_file(fixture_path(c.fixture), dir.file(c.picture));
    tool_options options = in_dir(dir.path);
    options.limits = {{RLIMIT_CPU, caller_soft_seconds, caller_hard_seconds}, no_core_file};
    if (c.role != nullptr)
        options.env = {
            {"LD_PRELOAD", std::string(TINTWALK_LYING_CHILD)},
            {"TINTWALK_TEST_CHILD", std::string(c.role)},
            {"TINTWALK_TEST_CHILD_SAYS", std::string("libpng warning: bKGD: CRC error\n")}};

    running_tool tool = start_tool({c.picture, "-w", "10"}, options);
    pid_t decoder = wait_for_sandboxed_child(&tool, step_timeout_ms);
    long decoder_limit = decoder > 0 ? soft_cpu_limit(decoder) : -1;
    tool_result result = finish_tool_within(&tool, whole_run_seconds);
    expect_failure_reported(result, c.picture, "fade_w10_pic.bmp", spun, dir);
    EXPECT_LE(result.err.size(), 64u * 1024) << "the decoder's chatter is bounded";
    ASSERT_GT(decoder, 0) << "no decoder was seen at work";
    EXPECT_GE(decoder_limit, 1) << "the decoder's CPU limit, unlimited or unread";
    EXPECT_LE(decoder_limit, static_cast<long>(caller_soft_seconds))
        << "the decoder's limit is above the caller's";
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, CallerCpuLimit,
    testing::Values(CpuLimitCase{"quiet", "hostile/truncated-spins.gif", "pic.gif", nullptr},
                    CpuLimitCase{"warning", "rgb24.png", "pic.png", "flood-for-ever"}),
    [](const testing::TestParamInfo<CpuLimitCase> &info) { return std::string(info.param.label); });

// rgb24.png with a background chunk whose checksum is wrong: libpng warns
// on standard error, drops the chunk and decodes the picture as before.
std::string png_that_warns()
{
    std::string png = read_file(fixture_path("rgb24.png"));
    const size_t after_header = 8 + 4 + 4 + 13 + 4;
    const std::string background("\0\0\0\x06" "bKGD" "\0\x01\0\x02\0\x03" "\0\0\0\0", 18);
    return png.substr(0, after_header) + background + png.substr(after_header);
}

// Standard descriptors as a caller may leave them: closed at exec (`>&-`,
// `2>&-`, `<&-`), or a pipe whose reader has gone (`| true`). The run never
// writes its picture through a descriptor that is not its own, and the
// status says whether the user got the messages.
enum class picture_kind { none, plain, warns };

std::string picture_bytes(picture_kind kind)
{
    return kind == picture_kind::warns ? png_that_warns() : read_file(fixture_path("rgb24.png"));
}

struct DescriptorCase {
    const char *label;
    std::vector<int> closed;
    std::vector<int> reader_gone;
    picture_kind picture;  // at pic.png
    int status;
    const char *out;  // nullptr: standard output is not the test's to read
    const char *err;  // nullptr: not the test's to read either
    bool writes;      // the faded picture, byte for byte as a normal run's
};

void PrintTo(const DescriptorCase &c, std::ostream *os)
{
    *os << c.label;
}

class StandardDescriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(StandardDescriptors, GiveTheStatusAndNeverCarryThePicture)
{
    const DescriptorCase &c = GetParam();
    temp_dir dir;
    if (c.picture != picture_kind::none)
        write_file(dir.file("pic.png"), picture_bytes(c.picture));
    tool_options options = in_dir(dir.path);
    options.closed_fds = c.closed;
    options.reader_gone_fds = c.reader_gone;
    running_tool tool = start_tool({"pic.png", "-w", "10"}, options);
    tool_result result = finish_tool_within(&tool, whole_run_seconds);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.status, c.status);
    if (c.out != nullptr) {
        EXPECT_EQ(result.out, c.out);
    }
    if (c.err != nullptr) {
        EXPECT_EQ(result.err, c.err);
    }
    if (!c.writes) {
        EXPECT_EQ(list_dir(dir.path), c.picture == picture_kind::none
                                          ? std::vector<std::string>{}
                                          : std::vector<std::string>{"pic.png"});
        return;
    }
    ASSERT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
    temp_dir normal;
    write_file(normal.file("pic.png"), picture_bytes(c.picture));
    running_tool reference = start_tool({"pic.png", "-w", "10"}, in_dir(normal.path));
    ASSERT_EQ(finish_tool_within(&reference, whole_run_seconds).status, 0);
    EXPECT_TRUE(read_file(dir.file("fade_w10_pic.bmp")) ==
                read_file(normal.file("fade_w10_pic.bmp")))
        << "the picture differs from a normal run's";
}

const char broken_pipe[] = "tintwalk: standard output: Broken pipe\n";
const char missing_then_broken_pipe[] = "tintwalk: cannot open pic.png: No such file or directory\n"
                                        "tintwalk: standard output: Broken pipe\n";

INSTANTIATE_TEST_SUITE_P(Cases, StandardDescriptors,
                         testing::Values(DescriptorCase{"stdout_reader_gone",
                                                        {},
                                                        {STDOUT_FILENO},
                                                        picture_kind::plain,
                                                        1,
                                                        nullptr,
                                                        broken_pipe,
                                                        true},
                                         DescriptorCase{"stdout_reader_gone_picture_missing",
                                                        {},
                                                        {STDOUT_FILENO},
                                                        picture_kind::none,
                                                        1,
                                                        nullptr,
                                                        missing_then_broken_pipe,
                                                        false},
                                         DescriptorCase{"stderr_reader_gone_decoder_warns",
                                                        {},
                                                        {STDERR_FILENO},
                                                        picture_kind::warns,
                                                        0,
                                                        output_w10_pic.c_str(),
                                                        nullptr,
                                                        true},
                                         DescriptorCase{"stderr_closed",
                                                        {STDERR_FILENO},
                                                        {},
                                                        picture_kind::plain,
                                                        0,
                                                        output_w10_pic.c_str(),
                                                        nullptr,
                                                        true},
                                         DescriptorCase{
                                             "stdout_closed",
                                             {STDOUT_FILENO},
                                             {},
                                             picture_kind::plain,
                                             1,
                                             nullptr,
                                             "tintwalk: standard output: Bad file descriptor\n",
                                             true},
                                         DescriptorCase{"stdin_closed",
                                                        {STDIN_FILENO},
                                                        {},
                                                        picture_kind::plain,
                                                        0,
                                                        output_w10_pic.c_str(),
                                                        "",
                                                        true}),
                         [](const testing::TestParamInfo<DescriptorCase> &info) {
                             return std::string(info.param.label);
                         });

}  // namespace
