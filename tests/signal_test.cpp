// SPDX-License-Identifier: Zlib
// Signals end a run at once, at any step, and leave nothing behind: no
// temporary file, no new output, an old output untouched; the process ends
// by the signal itself, so a shell sees 128+n.
#include <gtest/gtest.h>

#include <SDL.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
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
void write_large_bmp(const std::string &path)
{
    SDL_Surface *surface = SDL_CreateRGBSurface(0, 6000, 6000, 8, 0, 0, 0, 0);
    ASSERT_NE(surface, nullptr);
    for (int y = 0; y < surface->h; y++)
        memset(static_cast<Uint8 *>(surface->pixels) + y * surface->pitch, y % 256, 6000);
    ASSERT_EQ(SDL_SaveBMP(surface, path.c_str()), 0);
    SDL_FreeSurface(surface);
}

TEST(Signals, DuringTheSaveRemoveTheTemporaryFile)
{
    temp_dir dir;
    write_large_bmp(dir.file("big.bmp"));
    write_file(dir.file("fade_b10_big.bmp"), old_picture);
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_CREATE), 0);

    running_tool tool = start_tool({"big.bmp", "-b", "10"}, in_dir(dir.path));
    // The moment the save creates its temporary file, end the run.
    bool signalled = false;
    while (!signalled) {
        pollfd fd{watch, POLLIN, 0};
        if (poll(&fd, 1, 60000) <= 0)
            break;
        alignas(inotify_event) char buffer[4096];
        ssize_t n = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const inotify_event *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->len > 0 && strncmp(event->name, ".tintwalk-", 10) == 0) {
                kill(tool.pid, SIGTERM);
                signalled = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    tool_result result = finish_tool(&tool);
    ASSERT_TRUE(signalled) << "no temporary file appeared: " << result.out;

    EXPECT_EQ(result.signal, SIGTERM) << "status " << result.status << ": " << result.out;
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"big.bmp", "fade_b10_big.bmp"}));
    EXPECT_EQ(read_file(dir.file("fade_b10_big.bmp")), old_picture);
}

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
