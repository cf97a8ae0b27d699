// SPDX-License-Identifier: Zlib
// Signals end a run at once, at any step, and leave nothing behind: no
// temporary file, no new output, an old output untouched, no decoder left
// running; the process ends by the signal itself, so a shell sees 128+n.
// Once the new file has its name, the run has succeeded whatever signal
// comes. Every signal case of the suite is here; signal_trials.cpp sends
// them at random moments, by hand, and inherited_state_test.cpp holds what
// a caller leaves set (an ignored SIGCHLD, a limit).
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
// the run is still connecting, Xvfb behind a relay that stops answering
// while the window is mapped, once SDL's video is up, or Xvfb itself,
// where the window is shown for its half second (a run without a window
// does not wait).
struct x_side {
    std::optional<silent_x_server> silent;
    std::optional<stalling_x_relay> relay;
    std::optional<xvfb_server> xvfb;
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
    } else if (step == run_step::display_wait) {
        x->xvfb.emplace();
        start_xvfb(&*x->xvfb);
        if (x->xvfb->display.empty())
            return false;
        display = x->xvfb->display;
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
    if ((step == run_step::window_setup || step == run_step::display_wait) && !xvfb_found())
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
    if (x.xvfb)
        servers.push_back(x.xvfb->pid);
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

// Once the new file has its name the run has succeeded: an ending signal
// that arrives with the rename no longer ends it, and the status says so.
class SignalAtTheRename : public testing::TestWithParam<std::tuple<int, UnnamedFiles>> {};

TEST_P(SignalAtTheRename, LeavesTheRunSucceeded)
{
    if (!strace_found())
        GTEST_SKIP() << strace_missing;
    int sig = std::get<0>(GetParam());
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    write_file(dir.file("fade_w10_pic.bmp"), old_picture);
    std::string renames = "rename,renameat,renameat2";

    traced_run run = run_traced(
        dir, "pic.png",
        {"-e", "trace=" + renames, "-e", "inject=" + renames + ":signal=" + std::to_string(sig)},
        std::get<1>(GetParam()).refusal);
    EXPECT_EQ(run.result.signal, 0) << strsignal(run.result.signal);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, output_w10_pic);
    expect_faded_picture(dir.file("pic.png"), true, 10, dir.file("fade_w10_pic.bmp"));
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalAtTheRename,
    testing::Combine(testing::ValuesIn(ending_signals),
                     testing::ValuesIn(unnamed_files)),
    [](const testing::TestParamInfo<std::tuple<int, UnnamedFiles>> &info) {
        return std::string(sigabbrev_np(std::get<0>(info.param))) + "_" +
               std::get<1>(info.param).label;
    });

}  // namespace
