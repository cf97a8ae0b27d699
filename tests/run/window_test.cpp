// SPDX-License-Identifier: Zlib
// The tool's real window under a virtual X server: its title and size, that
// what it shows is, pixel for pixel, what the saved file holds, and what a
// run with a window costs the system: threads, a session bus, files under
// the user's home.
// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/bmp.h"
#include "support/expect_faded.h"
#include "support/run_tool.h"
#include "support/watch_processes.h"
#include "support/xvfb.h"

namespace {

int ignore_x_error(Display *, XErrorEvent *)
{
    // The window vanishes while it is being read when the tool quits.
    return 0;
}

Window find_window_named(Display *x, Window under, const char *name)
{
    char *title = nullptr;
    if (XFetchName(x, under, &title) && title != nullptr) {
        bool match = strcmp(title, name) == 0;
        XFree(title);
        if (match)
            return under;
    }
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, under, &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; i++)
        found = find_window_named(x, children[i], name);
    if (children != nullptr)
        XFree(children);
    return found;
}

int channel(unsigned long pixel, unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        shift++;
    }
    return static_cast<int>((pixel >> shift) & mask);
}

// What a run looked like from outside while it went on.
struct watched_run {
    tool_result result;
    bool seen = false;        // a window titled pixmorph existed
    int width = 0, height = 0;
    XImage *last = nullptr;   // the last picture read from the viewable window
    int shown_samples = 0;    // looks at /proc while the window was viewable
    size_t most_threads = 0;  // the most threads the tool had at any look
    bool gl_mapped = false;   // an OpenGL library was mapped into the tool
    ~watched_run()
    {
        if (last != nullptr)
            XDestroyImage(last);
    }
};

bool maps_opengl(pid_t pid)
{
    // libGL.so.1, libGLX.so.0, libGLdispatch.so.0, libGLX_mesa.so.0: how
    // SDL 2 reaches OpenGL through glvnd or without it.
    return read_proc(pid, "maps").find("/libGL") != std::string::npos;
}

// Runs the tool with its window on the X server x talks to, and keeps the
// last picture read from the window: the one it showed during its half
// second, after which it closes. The window is looked up anew each time,
// since SDL over SDL 2 may replace the one it opened first.
void watch_run(Display *x, const std::vector<std::string> &args, const tool_options &options,
               watched_run *run)
{
    running_tool tool = start_tool(args, options);
    const std::string tasks = "/proc/" + std::to_string(tool.pid) + "/task";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!tool_has_exited(&tool) && std::chrono::steady_clock::now() < deadline) {
        run->most_threads = std::max(run->most_threads, list_dir(tasks).size());
        run->gl_mapped = run->gl_mapped || maps_opengl(tool.pid);
        Window window = find_window_named(x, DefaultRootWindow(x), "pixmorph");
        run->seen = run->seen || window != 0;
        XWindowAttributes attributes;
        if (window != 0 && XGetWindowAttributes(x, window, &attributes) &&
            attributes.map_state == IsViewable) {
            run->width = attributes.width;
            run->height = attributes.height;
            XImage *image = XGetImage(x, window, 0, 0, static_cast<unsigned>(run->width),
                                      static_cast<unsigned>(run->height), AllPlanes, ZPixmap);
            if (image != nullptr) {
                if (run->last != nullptr)
                    XDestroyImage(run->last);
                run->last = image;
            }
            // Looked at again after the window was seen: the renderer and
            // whatever threads it starts exist by now.
            size_t threads = list_dir(tasks).size();
            run->most_threads = std::max(run->most_threads, threads);
            run->shown_samples += threads > 0 ? 1 : 0;
        }
        XSync(x, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run->result = finish_tool(&tool);
}

// The window's 512x512 picture against the top-left part of the saved file.
void expect_window_shows_file(const XImage *shown, const std::string &saved_path)
{
    bmp_picture saved;
    std::string why;
    ASSERT_TRUE(read_bmp8(read_file(saved_path), &saved, &why)) << why;
    ASSERT_GT(saved.width, 512);
    ASSERT_GT(saved.height, 512);
    int mismatches = 0;
    for (int py = 0; py < std::min(512, saved.height); py++) {
        for (int px = 0; px < std::min(512, saved.width); px++) {
            unsigned long pixel = XGetPixel(const_cast<XImage *>(shown), px, py);
            const SDL_Color &want =
                saved.colors[saved.indices[static_cast<size_t>(py) *
                                               static_cast<size_t>(saved.width) +
                                           static_cast<size_t>(px)]];
            int r = channel(pixel, shown->red_mask), g = channel(pixel, shown->green_mask),
                b = channel(pixel, shown->blue_mask);
            if ((r != want.r || g != want.g || b != want.b) && mismatches++ < 5)
                ADD_FAILURE() << "window pixel " << px << "," << py << " is " << r << "," << g
                              << "," << b << "; the file has " << int(want.r) << "," << int(want.g)
                              << "," << int(want.b);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

struct x_display {
    xvfb_server server;
    Display *x = nullptr;
    ~x_display()
    {
        if (x != nullptr)
            XCloseDisplay(x);
    }
};

void open_x_display(x_display *display)
{
    start_xvfb(&display->server);
    ASSERT_FALSE(display->server.display.empty()) << "Xvfb did not start";
    display->x = XOpenDisplay(display->server.display.c_str());
    ASSERT_NE(display->x, nullptr) << "cannot connect to " << display->server.display;
    XSetErrorHandler(ignore_x_error);
}

// A run of large.png -b 40 in dir, its window on display.
tool_options window_run_options(const x_display &display, const temp_dir &dir)
{
    copy_file(fixture_path("large.png"), dir.file("large.png"));
    tool_options options = in_dir(dir.path);
    options.env["SDL_VIDEODRIVER"] = "x11";
    options.env["DISPLAY"] = display.server.display;
    return options;
}

const std::vector<std::string> window_run_args = {"large.png", "-b", "40"};
constexpr char window_run_output[] = "fade_b40_large.bmp";

void expect_window_shown(const watched_run &run)
{
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_TRUE(run.seen) << "no window titled pixmorph";
    EXPECT_EQ(run.width, 512);
    EXPECT_EQ(run.height, 512);
}

TEST(Window, ShowsExactlyTheSavedPicture)
{
    if (!xvfb_found())
        GTEST_SKIP() << xvfb_missing;
    x_display display;
    ASSERT_NO_FATAL_FAILURE(open_x_display(&display));
    temp_dir dir;
    watched_run run;
    watch_run(display.x, window_run_args, window_run_options(display, dir), &run);
    expect_window_shown(run);
    ASSERT_NE(run.last, nullptr) << "the window's content could not be read";
    expect_window_shows_file(run.last, dir.file(window_run_output));
}

// Every file and folder under path, path itself left out.
std::vector<std::string> everything_under(const std::string &path)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        found.push_back(it->path().string());
    return found;
}

// A run as from a login over ssh or a cron job: no session bus, a home of
// its own. It must start no thread (SDL 2's OpenGL renderer, on Mesa's
// llvmpipe, starts some thirty), make nobody start a bus (libdbus runs
// dbus-launch, from its own folder or else along PATH; the one planted
// first on PATH leaves a mark, and any other would be left running), and
// write nothing under the home (llvmpipe's shader cache would).
TEST(Window, RunStartsNoThreadNoBusAndWritesNothingUnderHome)
{
    if (!xvfb_found())
        GTEST_SKIP() << xvfb_missing;
    ASSERT_TRUE(become_subreaper()) << strerror(errno);
    x_display display;
    ASSERT_NO_FATAL_FAILURE(open_x_display(&display));
    temp_dir dir, home, bin, marks;
    tool_options options = window_run_options(display, dir);
    const std::string mark = marks.file("dbus-launch-ran");
    write_file(bin.file("dbus-launch"), "#!/bin/sh\n: > '" + mark + "'\nexit 1\n");
    ASSERT_EQ(chmod(bin.file("dbus-launch").c_str(), 0755), 0) << strerror(errno);
    const char *path = getenv("PATH");
    options.env["PATH"] = bin.path + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    options.env["HOME"] = home.path;
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME", "XDG_STATE_HOME", "MESA_SHADER_CACHE_DIR",
                             "MESA_GLSL_CACHE_DIR", "SDL_RENDER_DRIVER",
                             "SDL_FRAMEBUFFER_ACCELERATION"})
        options.env[name] = std::nullopt;

    watched_run run;
    watch_run(display.x, window_run_args, options, &run);
    expect_window_shown(run);
    EXPECT_GT(run.shown_samples, 0) << "the tool was never looked at while its window was up";
    EXPECT_EQ(run.most_threads, 1u);
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the run started dbus-launch";
    EXPECT_EQ(everything_under(home.path), std::vector<std::string>{});
    EXPECT_EQ(stray_children(1000, {display.server.pid}), std::vector<std::string>{});
    ASSERT_NE(run.last, nullptr) << "the window's content could not be read";
    expect_window_shows_file(run.last, dir.file(window_run_output));
}

struct renderer_choice {
    const char *name;
    const char *value;
};

void PrintTo(const renderer_choice &choice, std::ostream *out)
{
    *out << choice.name << "=" << choice.value;
}

class UsersRendererChoice : public testing::TestWithParam<renderer_choice> {};

// Either setting of the user's brings back SDL 2's OpenGL path, and the
// window still shows exactly the saved picture.
TEST_P(UsersRendererChoice, IsHonoured)
{
    if (!xvfb_found())
        GTEST_SKIP() << xvfb_missing;
    if (!running_on_sdl12_compat())
        GTEST_SKIP() << "classic SDL 1.2 draws without SDL 2's renderers and reads neither setting";
    if (dlopen("libGL.so.1", RTLD_LAZY) == nullptr)
        GTEST_SKIP() << "no libGL.so.1 here, so SDL 2 has no OpenGL to draw with: " << dlerror();
    x_display display;
    ASSERT_NO_FATAL_FAILURE(open_x_display(&display));
    temp_dir dir, home;
    tool_options options = window_run_options(display, dir);
    options.env["HOME"] = home.path;
    options.env["SDL_RENDER_DRIVER"] = std::nullopt;
    options.env["SDL_FRAMEBUFFER_ACCELERATION"] = std::nullopt;
    options.env[GetParam().name] = GetParam().value;

    watched_run run;
    watch_run(display.x, window_run_args, options, &run);
    expect_window_shown(run);
    EXPECT_TRUE(run.gl_mapped) << "no OpenGL library was ever mapped into the run";
    ASSERT_NE(run.last, nullptr) << "the window's content could not be read";
    expect_window_shows_file(run.last, dir.file(window_run_output));
}

INSTANTIATE_TEST_SUITE_P(Window, UsersRendererChoice,
                         testing::Values(renderer_choice{"SDL_RENDER_DRIVER", "opengl"},
                                         renderer_choice{"SDL_FRAMEBUFFER_ACCELERATION", "1"}),
                         [](const testing::TestParamInfo<renderer_choice> &info) {
                             return test_case_name(info.param.name);
                         });

// A session that has a bus keeps it: SDL 2 still connects to the address
// the user set (the test's socket stands in for the bus and hangs up).
TEST(Window, UsersSessionBusIsKept)
{
    if (!xvfb_found())
        GTEST_SKIP() << xvfb_missing;
    if (!running_on_sdl12_compat())
        GTEST_SKIP() << "classic SDL 1.2 never connects to a session bus";
    x_display display;
    ASSERT_NO_FATAL_FAILURE(open_x_display(&display));
    temp_dir dir;
    tool_options options = window_run_options(display, dir);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string bus = dir.file("bus");
    ASSERT_LT(bus.size(), sizeof address.sun_path) << bus;
    memcpy(address.sun_path, bus.c_str(), bus.size() + 1);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0) << strerror(errno);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0) << strerror(errno);
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus;

    // Hangs up on every caller at once, so that none waits for a bus that
    // is not there.
    std::atomic<int> callers{0};
    std::atomic<bool> done{false};
    std::thread answering([&] {
        while (!done) {
            pollfd fds{listener, POLLIN, 0};
            if (poll(&fds, 1, 50) > 0) {
                int caller = accept(listener, nullptr, nullptr);
                if (caller >= 0) {
                    callers++;
                    close(caller);
                }
            }
        }
    });
    watched_run run;
    watch_run(display.x, window_run_args, options, &run);
    done = true;
    answering.join();
    close(listener);
    expect_window_shown(run);
    EXPECT_GT(callers.load(), 0) << "the run never called the session bus the user set";
}

}  // namespace
