// SPDX-License-Identifier: Zlib
// The display module: the window, here, and the run that shows the faded
// picture in it and then saves it (run.cpp).
#include "display/display.h"

#include <cstdlib>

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

bool init_display()
{
    if (SDL_Init(SDL_INIT_VIDEO) < 0)
        return false;
    SDL_WM_SetCaption(window_caption, nullptr);
    screen = SDL_SetVideoMode(screen_width, screen_height, screen_bits_per_pixel, SDL_HWPALETTE);
    // Every later step draws through the screen's format, so a mode that
    // could not be set is a failed start-up, not a run to go on with.
    return screen != nullptr;
}

void quit_display()
{
    SDL_Quit();
}
