// SPDX-License-Identifier: Zlib
// The tool's real window under a virtual X server: its title and size, and
// that what it shows is, pixel for pixel, what the saved file holds.
// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/bmp.h"
#include "support/run_tool.h"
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

TEST(Window, ShowsExactlyTheSavedPicture)
{
    if (!xvfb_found())
        GTEST_SKIP() << xvfb_missing;
    xvfb_server server;
    start_xvfb(&server);
    ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
    Display *x = XOpenDisplay(server.display.c_str());
    ASSERT_NE(x, nullptr) << "cannot connect to " << server.display;
    XSetErrorHandler(ignore_x_error);

    temp_dir dir;
    copy_file(fixture_path("large.png"), dir.file("large.png"));
    tool_options options = in_dir(dir.path);
    options.env = {{"SDL_VIDEODRIVER", "x11"}, {"DISPLAY", server.display}};
    running_tool tool = start_tool({"large.png", "-b", "40"}, options);

    // Keep the last picture read from the window: the one it showed during
    // its half second, after which it closes. The window is looked up anew
    // each time, since SDL over SDL 2 may replace the one it opened first.
    bool seen = false;
    int width = 0, height = 0;
    XImage *last = nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!tool_has_exited(&tool) && std::chrono::steady_clock::now() < deadline) {
        Window window = find_window_named(x, DefaultRootWindow(x), "pixmorph");
        seen = seen || window != 0;
        XWindowAttributes attributes;
        if (window != 0 && XGetWindowAttributes(x, window, &attributes) &&
            attributes.map_state == IsViewable) {
            width = attributes.width;
            height = attributes.height;
            XImage *image = XGetImage(x, window, 0, 0, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), AllPlanes, ZPixmap);
            if (image != nullptr) {
                if (last != nullptr)
                    XDestroyImage(last);
                last = image;
            }
        }
        XSync(x, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    tool_result result = finish_tool(&tool);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(seen) << "no window titled pixmorph";
    EXPECT_EQ(width, 512);
    EXPECT_EQ(height, 512);
    ASSERT_NE(last, nullptr) << "the window's content could not be read";

    bmp_picture saved;
    std::string why;
    ASSERT_TRUE(read_bmp8(read_file(dir.file("fade_b40_large.bmp")), &saved, &why)) << why;
    ASSERT_GT(saved.width, 512);
    ASSERT_GT(saved.height, 512);
    int mismatches = 0;
    for (int py = 0; py < std::min(512, saved.height); py++) {
        for (int px = 0; px < std::min(512, saved.width); px++) {
            unsigned long pixel = XGetPixel(last, px, py);
            const SDL_Color &want =
                saved.colors[saved.indices[static_cast<size_t>(py) * static_cast<size_t>(saved.width) +
                                           static_cast<size_t>(px)]];
            int r = channel(pixel, last->red_mask), g = channel(pixel, last->green_mask),
                b = channel(pixel, last->blue_mask);
            if ((r != want.r || g != want.g || b != want.b) && mismatches++ < 5)
                ADD_FAILURE() << "window pixel " << px << "," << py << " is " << r << "," << g << ","
                              << b << "; the file has " << int(want.r) << "," << int(want.g) << ","
                              << int(want.b);
        }
    }
    EXPECT_EQ(mismatches, 0);

    XDestroyImage(last);
    XCloseDisplay(x);
}

}  // namespace
