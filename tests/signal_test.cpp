// SPDX-License-Identifier: Zlib
// Signals end a run at once, at any step, and leave nothing behind: no
// temporary file, no new output, an old output untouched; the process ends
// by the signal itself, so a shell sees 128+n.
#include <gtest/gtest.h>

#include <SDL.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

const std::string old_picture = "the old picture";

// Waits until the tool sleeps: the half second it shows the picture is the
// only sleep of a run. Its standard output is a pipe, so it tells nothing
// before the end; the kernel says which call a process is blocked in.
bool wait_until_sleeping(running_tool *tool)
{
    std::string path = "/proc/" + std::to_string(tool->pid) + "/syscall";
    for (int tries = 0; tries < 6000 && !tool_has_exited(tool); tries++) {
        std::ifstream in(path);
        long call = -1;
        if (in >> call && (call == SYS_nanosleep || call == SYS_clock_nanosleep))
            return true;
        usleep(5000);
    }
    return false;
}

class EndingSignal : public testing::TestWithParam<int> {};

TEST_P(EndingSignal, DuringTheDisplayWaitEndsTheRunAndWritesNothing)
{
    int sig = GetParam();
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    write_file(dir.file("fade_w10_pic.bmp"), old_picture);

    running_tool tool = start_tool({"pic.png", "-w", "10"}, in_dir(dir.path));
    bool sleeping = wait_until_sleeping(&tool);
    kill(tool.pid, sig);
    tool_result result = finish_tool(&tool);
    ASSERT_TRUE(sleeping) << "the run never reached its display wait: " << result.out;

    EXPECT_EQ(result.signal, sig) << "status " << result.status;
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
    EXPECT_EQ(read_file(dir.file("fade_w10_pic.bmp")), old_picture);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// An 8-bit BMP large enough that writing its faded copy takes a while.
constexpr int large_side = 6000;
// Its faded copy: the headers, 256 colours, then rows whose width is
// already a multiple of four.
constexpr off_t large_bmp_size = 14 + 40 + 256 * 4 + large_side * large_side;

void write_large_bmp(const std::string &path)
{
    SDL_Surface *surface = SDL_CreateRGBSurface(0, large_side, large_side, 8, 0, 0, 0, 0);
    ASSERT_NE(surface, nullptr);
    for (int y = 0; y < surface->h; y++)
        memset(static_cast<Uint8 *>(surface->pixels) + y * surface->pitch, y % 256, large_side);
    ASSERT_EQ(SDL_SaveBMP(surface, path.c_str()), 0);
    SDL_FreeSurface(surface);
}

// How the save makes its file: unnamed, or, where the kernel refuses that,
// named until it is complete.
struct SaveFile {
    const char *label;
    int refuse_unnamed_files;  // as tool_options
};

void PrintTo(const SaveFile &file, std::ostream *os)
{
    *os << file.label;
}

class SignalDuringTheSave : public testing::TestWithParam<SaveFile> {};

TEST_P(SignalDuringTheSave, LeavesNoTemporaryFile)
{
    temp_dir dir;
    write_large_bmp(dir.file("big.bmp"));
    write_file(dir.file("fade_b10_big.bmp"), old_picture);
    tool_options options = in_dir(dir.path);
    options.refuse_unnamed_files = GetParam().refuse_unnamed_files;

    running_tool tool = start_tool({"big.bmp", "-b", "10"}, options);
    bool saving = wait_until_saving_in(&tool, dir.path, large_bmp_size);
    kill(tool.pid, SIGTERM);
    tool_result result = finish_tool(&tool);
    ASSERT_TRUE(saving) << "the save was never seen under way: " << result.out;

    EXPECT_EQ(result.signal, SIGTERM) << "status " << result.status << ": " << result.out;
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"big.bmp", "fade_b10_big.bmp"}));
    EXPECT_EQ(read_file(dir.file("fade_b10_big.bmp")), old_picture);
}

INSTANTIATE_TEST_SUITE_P(Files, SignalDuringTheSave,
                         testing::Values(SaveFile{"unnamed", 0},
                                         SaveFile{"named", EOPNOTSUPP}),
                         [](const testing::TestParamInfo<SaveFile> &info) {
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
    write_large_bmp(work + "/big.bmp");
    write_file(work + "/" + save.old_file, old_picture);
    if (save.link != nullptr)
        std::filesystem::create_symlink(save.link, work + "/fade_b10_big.bmp");
    std::string saved_in = std::filesystem::path(work + "/" + save.old_file).parent_path().string();
    auto before_work = list_dir(work);
    auto before_elsewhere = list_dir(dir.file("elsewhere"));

    running_tool tool = start_tool({"big.bmp", "-b", "10"}, in_dir(work));
    bool saving = wait_until_saving_in(&tool, saved_in, large_bmp_size);
    kill(tool.pid, SIGKILL);
    tool_result result = finish_tool(&tool);
    ASSERT_TRUE(saving) << "the save was never seen under way: " << result.out;

    EXPECT_EQ(result.signal, SIGKILL) << "status " << result.status;
    EXPECT_EQ(list_dir(work), before_work);
    EXPECT_EQ(list_dir(dir.file("elsewhere")), before_elsewhere);
    EXPECT_EQ(read_file(work + "/" + save.old_file), old_picture);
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
    EXPECT_EQ(result.out, "back_color: 255\nfade: 10\noutput fade_w10_pic.bmpSDL_SaveBMP: File too large\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
    EXPECT_EQ(read_file(dir.file("fade_w10_pic.bmp")), old_picture);
}

}  // namespace
