// SPDX-License-Identifier: Zlib
// Runs where no display can show the window, as from ssh, cron, CI or a
// container, with TERM set or not: the tool chooses SDL's dummy driver
// itself and says once why there is no window, and no library draws on
// standard output or ends the run. A driver the user names is used as
// named. The half-second wait is kept for a window and only there.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/strace_run.h"
#include "support/xvfb.h"

namespace {

const std::string init_failed_bytes =
    "\x8F\x89\x8A\xFA\x89\xBB\x82\xC9\x8E\xB8\x94\x73\x82\xB5\x82\xDC\x82\xB5\x82\xBD";

// Whether something answers at the Unix socket path, or at the abstract
// one of that name (X servers listen on both).
bool answers_at(const std::string &path, bool abstract)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t at = abstract ? 1 : 0;
    memcpy(address.sun_path + at, path.c_str(), path.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() +
                                              (abstract ? 0 : 1));
    bool answered = connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    close(fd);
    return answered;
}

// A local display number no X server has, as DISPLAY names a server that
// has gone: nothing at its socket, by path or abstract.
std::string display_with_no_server()
{
    constexpr int first = 5000, numbers = 1000;
    for (int tried = 0; tried < numbers; tried++) {
        int number = first + (getpid() + tried) % numbers;
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (access(socket.c_str(), F_OK) != 0 && !answers_at(socket, false) &&
            !answers_at(socket, true))
            return ":" + std::to_string(number);
    }
    return "";
}

// The environment of a session with no display and no video driver named:
// nothing for SDL 2's Wayland probe either, nor a framebuffer device.
tool_options no_display_options(const temp_dir &dir, const std::string &display,
                                const std::string &term)
{
    tool_options options = in_dir(dir.path);
    options.env["SDL_VIDEODRIVER"] = std::nullopt;
    options.env["DISPLAY"] = display.empty() ? std::nullopt : std::optional<std::string>(display);
    options.env["TERM"] = term.empty() ? std::nullopt : std::optional<std::string>(term);
    for (const char *name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "SDL_FBDEV"})
        options.env[name] = std::nullopt;
    return options;
}

// The file a run with the dummy driver named writes for pic.png -w 10.
std::string dummy_run_file()
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    tool_result result = run_tool({"pic.png", "-w", "10"}, in_dir(dir.path));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return read_file(dir.file("fade_w10_pic.bmp"));
}

struct NoDisplayCase {
    bool display_named;  // DISPLAY names a server that is not there, or is unset
    const char *term;    // "" for unset
};

void PrintTo(const NoDisplayCase &c, std::ostream *os)
{
    *os << (c.display_named ? "DISPLAY with no server" : "DISPLAY unset") << ", TERM "
        << (c.term[0] != '\0' ? c.term : "unset");
}

class NoDisplay : public testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplay, RunsWithoutAWindowAndSaysWhyOnce)
{
    const NoDisplayCase &c = GetParam();
    std::string display;
    if (c.display_named) {
        display = display_with_no_server();
        ASSERT_FALSE(display.empty()) << "every display number tried has a server";
    }
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    tool_result result =
        run_tool({"pic.png", "-w", "10"}, no_display_options(dir, display, c.term));
    EXPECT_EQ(result.out, output_w10_pic) << "standard output holds only the usual lines";
    EXPECT_EQ(result.err, "tintwalk: no window: " +
                              (c.display_named ? "cannot connect to " + display
                                               : std::string("DISPLAY is not set")) +
                              "\n");
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
    EXPECT_TRUE(read_file(dir.file("fade_w10_pic.bmp")) == dummy_run_file())
        << "the file differs from a run with the dummy driver";
}

INSTANTIATE_TEST_SUITE_P(Sessions, NoDisplay,
                         testing::Values(NoDisplayCase{false, "xterm"}, NoDisplayCase{false, ""},
                                         NoDisplayCase{true, "xterm"}, NoDisplayCase{true, ""},
                                         NoDisplayCase{false, "linux"}),
                         [](const testing::TestParamInfo<NoDisplayCase> &info) {
                             return std::string(info.param.display_named ? "gone_display"
                                                                         : "no_display") +
                                    "_term_" +
                                    (info.param.term[0] != '\0' ? info.param.term : "unset");
                         });

// DISPLAY's value is the user's bytes: the line stays one line of plain
// text.
TEST(NoDisplay, ReasonStaysOnePlainLine)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    tool_result result =
        run_tool({"pic.png", "-w", "10"}, no_display_options(dir, ":1\n\x1b[2J\xc3\xa9", "xterm"));
    EXPECT_EQ(result.out, output_w10_pic);
    EXPECT_EQ(result.err, "tintwalk: no window: cannot connect to :1??[2J??\n");
    EXPECT_EQ(result.status, 0);
}

// A driver the user names is the one tried, and its failure is the
// initialisation failure; the dummy driver named runs without a word.
TEST(NamedDriver, IsUsedAsNamed)
{
    const struct {
        const char *driver;
        std::string out;
        std::vector<std::string> known_err;
        int status;
    } cases[] = {
        // Classic SDL 1.2 finds no device, SDL 2 names the driver.
        {"x11",
         settings_w10 + init_failed_bytes,
         {"tintwalk: cannot open the display: No available video device\n",
          "tintwalk: cannot open the display: x11 not available\n"},
         1},
        {"dummy", output_w10_pic, {""}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.driver);
        temp_dir dir;
        copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
        tool_options options = no_display_options(dir, "", "");
        options.env["SDL_VIDEODRIVER"] = c.driver;
        tool_result result = run_tool({"pic.png", "-w", "10"}, options);
        EXPECT_EQ(result.out, c.out);
        EXPECT_NE(std::find(c.known_err.begin(), c.known_err.end(), result.err), c.known_err.end())
            << result.err;
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(list_dir(dir.path).size(), c.status == 0 ? 2u : 1u);
    }
}

// How many times the run slept for the half second, as strace saw it:
// SDL_Delay is a nanosleep, or glibc's clock_nanosleep for it.
int half_second_sleeps(const traced_run &run)
{
    return static_cast<int>(std::count_if(run.calls.begin(), run.calls.end(), [](const auto &call) {
        return call.find("nanosleep(") != std::string::npos &&
               call.find("tv_sec=0, tv_nsec=500000000") != std::string::npos;
    }));
}

// The wait is for a person to see the window: a run without one, whether
// the tool chose the dummy driver or the user named it, does not sleep.
// Where no driver is named and a display is there, the tool opens its
// window on it, and the half second is kept.
TEST(ShowWait, IsKeptForAWindowAndOnlyThere)
{
    if (!strace_found())
        GTEST_SKIP() << strace_missing;
    if (!xvfb_found())
        GTEST_SKIP() << xvfb_missing;
    xvfb_server server;
    start_xvfb(&server);
    ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
    const struct {
        const char *label;
        std::optional<std::string> driver;
        std::optional<std::string> display;
        std::string err;
        int sleeps;
    } cases[] = {
        {"chosen dummy", std::nullopt, std::nullopt, "tintwalk: no window: DISPLAY is not set\n",
         0},
        {"named dummy", std::string("dummy"), server.display, "", 0},
        {"chosen window", std::nullopt, server.display, "", 1},
        {"named window", std::string("x11"), server.display, "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        temp_dir dir;
        copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
        std::map<std::string, std::optional<std::string>> env = {{"SDL_VIDEODRIVER", c.driver},
                                                                 {"DISPLAY", c.display},
                                                                 {"WAYLAND_DISPLAY", std::nullopt},
                                                                 {"XDG_RUNTIME_DIR", std::nullopt}};
        traced_run run =
            run_traced(dir, "pic.png", {"-f", "-e", "trace=nanosleep,clock_nanosleep"}, 0, -1, env);
        EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.out, output_w10_pic);
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_EQ(half_second_sleeps(run), c.sleeps);
    }
}

}  // namespace
