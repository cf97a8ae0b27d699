// SPDX-License-Identifier: Zlib
// The display module: the window, here, and the run that shows the faded
// picture in it and then saves it (run.cpp).
#include "display/display.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "display/messages.h"

SDL_Surface *screen = nullptr;

namespace {

// Each of these changes only how SDL 2 brings the window's pixels to the
// screen, never which pixels it shows; classic SDL 1.2 reads none of them.
// A value the user has set, even an empty one, is kept.
struct display_default {
    const char *name;
    const char *value;
};
constexpr display_default display_defaults[] = {
    // Together, not alone: SDL 2 otherwise draws the 8-bit window through
    // OpenGL, which without a GPU is Mesa's llvmpipe: LLVM loaded, some
    // thirty threads, shaders compiled and a shader cache written under
    // the user's home, on every run, to show one picture for half a second.
    // The software renderer alone still puts its window behind an OpenGL
    // texture unless framebuffer acceleration is off too.
    {"SDL_RENDER_DRIVER", "software"},
    {"SDL_FRAMEBUFFER_ACCELERATION", "0"},
    // SDL 2 connects to the session bus at start-up, for nothing the tool
    // uses; with no bus address set (ssh, cron, a container) libdbus would
    // autolaunch one, leaving dbus-launch and a dbus-daemon running after
    // the run. A session that has a bus keeps its address.
    {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
};

}  // namespace

void prepare_display_environment()
{
    // Done before SDL reads them, and before the decoder child is forked;
    // the child drops the whole environment anyway.
    for (const display_default &setting : display_defaults)
        setenv(setting.name, setting.value, 0);
}

namespace {

constexpr char driver_variable[] = "SDL_VIDEODRIVER";
constexpr char dummy_driver[] = "dummy";
constexpr char x_display_variable[] = "DISPLAY";
constexpr char wayland_display_variable[] = "WAYLAND_DISPLAY";
constexpr char runtime_folder_variable[] = "XDG_RUNTIME_DIR";
constexpr char framebuffer_variable[] = "SDL_FBDEV";
constexpr char default_framebuffer[] = "/dev/fb0";

// Drivers that start without showing anything to anyone: SDL 1.2's and
// SDL 2's dummy, SDL 2's offscreen, and SDL 2's dummy with evdev input.
constexpr const char *windowless_drivers[] = {"dummy", "offscreen", "evdev"};

bool is_set(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0';
}

bool x_display_named()
{
    return is_set(x_display_variable);
}

// libwayland looks for a relative WAYLAND_DISPLAY under XDG_RUNTIME_DIR,
// and says on standard error when that is not set: only a compositor the
// session names, and can be found, is tried.
bool wayland_display_named()
{
    if (!is_set(wayland_display_variable))
        return false;
    return getenv(wayland_display_variable)[0] == '/' || is_set(runtime_folder_variable);
}

// The framebuffer console, where the user may draw on it; DirectFB prints
// its banner as it starts, so it too is tried only there.
bool framebuffer_usable()
{
    const char *device =
        is_set(framebuffer_variable) ? getenv(framebuffer_variable) : default_framebuffer;
    return access(device, R_OK | W_OK) == 0;
}

// The drivers that show a window, in the order tried; each SDL has some of
// them, and a name it lacks fails at once. Classic SDL 1.2 would try its
// text-terminal drivers (aalib, caca) before the dummy one: caca draws the
// picture as escape codes on standard output, and its terminal library
// ends the process where TERM is unset. They are never tried.
struct window_driver {
    const char *name;
    bool (*reachable)();
};
constexpr window_driver window_drivers[] = {
    {"x11", x_display_named},
    {"wayland", wayland_display_named},
    {"fbcon", framebuffer_usable},
    {"directfb", framebuffer_usable},
};

bool is_windowless(const char *driver)
{
    for (const char *name : windowless_drivers) {
        if (strcmp(driver, name) == 0)
            return true;
    }
    return false;
}

// SDL's video up, the caption set and the window open; a failure leaves
// the video down.
failure open_window()
{
    failure opening;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        opening = library_failure("SDL_InitSubSystem", SDL_GetError());
    } else {
        SDL_WM_SetCaption(window_caption, nullptr);
        screen =
            SDL_SetVideoMode(screen_width, screen_height, screen_bits_per_pixel, SDL_HWPALETTE);
        // Every later step draws through the screen's format, so a mode
        // that could not be set is a failed start-up, not a run to go on
        // with.
        if (screen == nullptr)
            opening = library_failure("SDL_SetVideoMode", SDL_GetError());
    }
    // Also after a start that failed: sdl12-compat counts that as started,
    // and would take the next start for done without making it. SDL's
    // words were taken before the shutdown, which clears them.
    if (failed(opening)) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        screen = nullptr;
    }
    return opening;
}

std::string no_x_display_reason()
{
    if (!x_display_named())
        return display_messages::display_not_set;
    return std::string(display_messages::cannot_connect) + getenv(x_display_variable);
}

display_start open_named_driver()
{
    display_start start;
    start.open_failure = open_window();
    char driver[64] = "";
    start.window = !failed(start.open_failure) &&
                   SDL_VideoDriverName(driver, sizeof driver) != nullptr &&
                   !is_windowless(driver);
    return start;
}

display_start open_chosen_driver()
{
    display_start start;
    for (const window_driver &driver : window_drivers) {
        if (!driver.reachable())
            continue;
        setenv(driver_variable, driver.name, 1);
        if (!failed(open_window())) {
            start.window = true;
            return start;
        }
    }
    start.no_window_reason = no_x_display_reason();
    setenv(driver_variable, dummy_driver, 1);
    start.open_failure = open_window();
    return start;
}

}  // namespace

display_start init_display()
{
    // An empty value names no driver: SDL 2 takes it so, where classic
    // SDL 1.2 would find no driver of that name.
    if (is_set(driver_variable))
        return open_named_driver();
    const char *user_value = getenv(driver_variable);
    bool user_set = user_value != nullptr;
    display_start start = open_chosen_driver();
    // SDL read it as it started; the user's environment is left as it was.
    if (user_set)
        setenv(driver_variable, "", 1);
    else
        unsetenv(driver_variable);
    return start;
}

void quit_display()
{
    SDL_Quit();
}
