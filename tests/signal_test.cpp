// SPDX-License-Identifier: Zlib
// Signals end a run at once, at any step, and leave nothing behind: no
// temporary file, no new output, an old output untouched, no decoder left
// running; the process ends by the signal itself, so a shell sees 128+n.
// And what a caller leaves set for the run (an ignored SIGCHLD, a CPU
// limit) changes none of the run's answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/expect_faded.h"
#include "support/fake_x_servers.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/strace_run.h"
#include "support/striped_bmp.h"
#include "support/watch_processes.h"
#include "support/watch_save.h"

namespace {

const std::string crashed = "IMG_Load: decoding stopped: Segmentation fault\n";
const std::string spun = "IMG_Load: decoding stopped: CPU time limit exceeded\n";


const run_step every_step[] = {run_step::display_start, run_step::window_setup,
                               run_step::decode, run_step::display_wait, run_step::save};

const char *step_name(run_step step)
{
    switch (step) {
    case run_step::display_start:
        return "at_display_start";
    case run_step::window_setup:
        return "during_window_setup";
    case run_step::decode:
        return "during_decode";
    case run_step::display_wait:
        return "during_display_wait";
    case run_step::save:
        return "during_save";
    }
    return "unknown";
}

// What a run brought to a step works on.
struct step_run {
    std::string picture;  // in the run's folder
    std::vector<std::string> args;
    std::string output;
};

// The picture for each step: the shipped one where the step is reached
// regardless, one that keeps the decoder spinning, and one whose faded
// copy is big enough that the save is seen while it lasts.
step_run prepare_step(run_step step, const temp_dir &dir)
{
    switch (step) {
    case run_step::decode:
        copy_file(fixture_path("hostile/truncated-spins.gif"), dir.file("spin.gif"));
        return {"spin.gif", {"spin.gif", "-w", "10"}, "fade_w10_spin.bmp"};
    case run_step::save:
        if (!write_striped_bmp(dir.file("big.bmp"), large_side, large_side))
            ADD_FAILURE() << "cannot write the large picture";
        return {"big.bmp", {"big.bmp", "-b", "10"}, "fade_b10_big.bmp"};
    case run_step::display_start:
    case run_step::window_setup:
    case run_step::display_wait:
        break;
    }
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    return {"pic.png", {"pic.png", "-w", "10"}, "fade_w10_pic.bmp"};
}

struct SignalAndStep {
    int signal;
    run_step step;
};

void PrintTo(const SignalAndStep &c, std::ostream *os)
{
    *os << sigabbrev_np(c.signal) << " " << step_name(c.step);
}

std::vector<SignalAndStep> at_every_step(const std::vector<int> &signals)
{
    std::vector<SignalAndStep> cases;
    for (int sig : signals)
        for (run_step step : every_step)
            cases.push_back({sig, step});
    return cases;
}

// The file at path is still `bytes`, said without printing a whole picture.
void expect_unchanged(const std::string &path, const std::string &bytes)
{
    if (access(path.c_str(), F_OK) != 0) {
        ADD_FAILURE() << path << " is gone";
        return;
    }
    std::string now = read_file(path);
    EXPECT_TRUE(now == bytes) << path << " was changed: " << now.size() << " bytes, "
                              << now.substr(0, 2) << "...";
}

// The X side of the display steps: a server that never answers, where
// the run is still connecting, or Xvfb behind a relay that stops
// answering while the window is mapped, once SDL's video is up.
struct x_side {
    std::optional<silent_x_server> silent;
    std::optional<stalling_x_relay> relay;
};

// Points the run's display at the X side its step needs; false if that
// could not be set up.
bool set_up_display(run_step step, x_side *x, tool_options *options)
{
    std::string display;
    if (step == run_step::display_start) {
        x->silent.emplace();
        if (x->silent->listener < 0)
            return false;
        display = x->silent->display();
    } else if (step == run_step::window_setup) {
        x->relay.emplace();
        if (!x->relay->ready())
            return false;
        display = x->relay->front.display();
    } else {
        return true;
    }
    options->env["SDL_VIDEODRIVER"] = "x11";
    options->env["DISPLAY"] = display;
    return true;
}

bool reach_step(run_step step, running_tool *tool, x_side *x, int watch, const std::string &folder)
{
    switch (step) {
    case run_step::display_start:
        return wait_for_x_client(&*x->silent, tool, step_timeout_ms);
    case run_step::window_setup:
        return relay_until_window_mapped(&*x->relay, tool, step_timeout_ms);
    case run_step::decode:
        return wait_for_sandboxed_child(tool, step_timeout_ms) > 0;
    case run_step::display_wait:
        return wait_until_sleeping(tool, step_timeout_ms);
    case run_step::save:
        return wait_for_save(watch, folder, tool, step_timeout_ms);
    }
    return false;
}

class SignalAtStep : public testing::TestWithParam<SignalAndStep> {};

TEST_P(SignalAtStep, EndsTheRunByItAndLeavesNothing)
{
    auto [sig, step] = GetParam();
    if (step == run_step::window_setup && !xvfb_found())
        GTEST_SKIP() << xvfb_missing;
    ASSERT_TRUE(become_subreaper()) << strerror(errno);
    temp_dir dir;
    step_run run = prepare_step(step, dir);
    write_file(dir.file(run.output), old_picture);
    std::vector<std::string> before = list_dir(dir.path);
    tool_options options = in_dir(dir.path);
    options.limits = {no_core_file};
    x_side x;
    ASSERT_TRUE(set_up_display(step, &x, &options))
        << "no free display number on 127.0.0.1, or Xvfb did not start";
    int watch = watch_folder(dir.path);
    ASSERT_GE(watch, 0) << strerror(errno);

    running_tool tool = start_tool(run.args, options);
    bool reached = reach_step(step, &tool, &x, watch, dir.path);
    if (reached)
        kill(tool.pid, sig);
    tool_result result = finish_tool_within(&tool, signalled_run_seconds);
    close(watch);
    std::vector<pid_t> servers;
    if (x.relay)
        servers.push_back(x.relay->xvfb.pid);
    std::vector<std::string> strays = stray_children(stray_wait_ms, servers);
    x.relay.reset();
    ASSERT_TRUE(reached) << "the run never got there; status " << result.status << ", signal "
                         << result.signal << ": " << result.out;

    EXPECT_FALSE(result.timed_out) << "the signal did not end the run";
    EXPECT_EQ(result.signal, sig) << "status " << result.status << ", signal " << result.signal
                                  << ": " << result.out;
    EXPECT_EQ(list_dir(dir.path), before);
    expect_unchanged(dir.file(run.output), old_picture);
    EXPECT_EQ(strays, std::vector<std::string>{}) << "left running after the run ended";
}

std::string signal_and_step_name(const testing::TestParamInfo<SignalAndStep> &info)
{
    return std::string(sigabbrev_np(info.param.signal)) + "_" + step_name(info.param.step);
}

INSTANTIATE_TEST_SUITE_P(Ending, SignalAtStep,
                         testing::ValuesIn(at_every_step(ending_signals)),
                         signal_and_step_name);

// SIGKILL cannot be caught, so nothing of the run can clean up after it:
// these find any file the run had begun and any decoder that did not die
// with it.
INSTANTIATE_TEST_SUITE_P(Kill, SignalAtStep, testing::ValuesIn(at_every_step({SIGKILL})),
                         signal_and_step_name);

// How the save makes its file: unnamed, or, where the kernel refuses that,
// named until it is complete.
class SignalDuringTheSave : public testing::TestWithParam<UnnamedFiles> {};

TEST_P(SignalDuringTheSave, LeavesNoTemporaryFile)
{
    temp_dir dir;
    ASSERT_TRUE(write_striped_bmp(dir.file("big.bmp"), large_side, large_side));
    write_file(dir.file("fade_b10_big.bmp"), old_picture);
    tool_options options = in_dir(dir.path);
    options.refuse_unnamed_files = GetParam().refusal;
    int watch = watch_folder(dir.path);
    ASSERT_GE(watch, 0) << strerror(errno);

    running_tool tool = start_tool({"big.bmp", "-b", "10"}, options);
    bool saving = wait_for_save(watch, dir.path, &tool, step_timeout_ms);
    kill(tool.pid, SIGTERM);
    tool_result result = finish_tool(&tool);
    close(watch);
    ASSERT_TRUE(saving) << "the save was never seen under way: " << result.out;

    EXPECT_EQ(result.signal, SIGTERM) << "status " << result.status << ": " << result.out;
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"big.bmp", "fade_b10_big.bmp"}));
    expect_unchanged(dir.file("fade_b10_big.bmp"), old_picture);
}

INSTANTIATE_TEST_SUITE_P(Files, SignalDuringTheSave, testing::ValuesIn(unnamed_files),
                         [](const testing::TestParamInfo<UnnamedFiles> &info) {
                             return std::string(info.param.label);
                         });

// SIGKILL cannot be caught: only a file that never had a name is sure to
// go with the process. The old file sits beside the output name, or at the
// end of a symbolic link there, in another directory.
struct KilledSave {
    const char *label;
    const char *old_file;  // relative to the run's directory
    const char *link;      // the link's text at the output name, or nullptr
};

void PrintTo(const KilledSave &save, std::ostream *os)
{
    *os << save.label;
}

class SigkillDuringTheSave : public testing::TestWithParam<KilledSave> {};

TEST_P(SigkillDuringTheSave, LeavesNothingAndTheOldFile)
{
    const KilledSave &save = GetParam();
    temp_dir dir;
    std::string work = dir.file("work");
    std::filesystem::create_directory(work);
    std::filesystem::create_directory(dir.file("elsewhere"));
    ASSERT_TRUE(write_striped_bmp(work + "/big.bmp", large_side, large_side));
    write_file(work + "/" + save.old_file, old_picture);
    if (save.link != nullptr)
        std::filesystem::create_symlink(save.link, work + "/fade_b10_big.bmp");
    // The new file is made beside the one it replaces.
    std::string saved_in = std::filesystem::path(work + "/" + save.old_file).parent_path().string();
    auto before_work = list_dir(work);
    auto before_elsewhere = list_dir(dir.file("elsewhere"));
    int watch = watch_folder(saved_in);
    ASSERT_GE(watch, 0) << strerror(errno);

    running_tool tool = start_tool({"big.bmp", "-b", "10"}, in_dir(work));
    bool saving = wait_for_save(watch, saved_in, &tool, step_timeout_ms);
    kill(tool.pid, SIGKILL);
    tool_result result = finish_tool(&tool);
    close(watch);
    ASSERT_TRUE(saving) << "the save was never seen under way: " << result.out;

    EXPECT_EQ(result.signal, SIGKILL) << "status " << result.status;
    EXPECT_EQ(list_dir(work), before_work);
    EXPECT_EQ(list_dir(dir.file("elsewhere")), before_elsewhere);
    expect_unchanged(work + "/" + save.old_file, old_picture);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SigkillDuringTheSave,
    testing::Values(KilledSave{"beside", "fade_b10_big.bmp", nullptr},
                    KilledSave{"through_a_link", "../elsewhere/old.bmp", "../elsewhere/old.bmp"}),
    [](const testing::TestParamInfo<KilledSave> &info) { return std::string(info.param.label); });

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
        options.env = {{"LD_PRELOAD", std::string(TINTWALK_LYING_CHILD)},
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

}  // namespace
