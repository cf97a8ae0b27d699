// SPDX-License-Identifier: Zlib
// The window: 512x512, 8 bits per pixel, its own hardware palette.
#pragma once

#include <SDL.h>

#include <string>

#include "io/failure.h"

inline constexpr int screen_width = 512;
inline constexpr int screen_height = 512;
inline constexpr int screen_bits_per_pixel = 8;
// Kept byte for byte: users and their window managers know the window by it.
inline constexpr char window_caption[] = "pixmorph";

// Null until init_display has opened the window.
extern SDL_Surface *screen;

// Sets, where the user has not, the environment that makes SDL 2 (under
// sdl12-compat) reach the screen the way classic SDL 1.2 does. Call before
// SDL starts.
void prepare_display_environment();

// What starting the display gave.
struct display_start {
    // Why SDL's video or the window could not be opened, with SDL's own
    // words; no failure where they were.
    failure open_failure;
    bool window = false;   // the picture is shown where someone can see it
    // Where the user named no video driver and none that shows a window
    // worked, so that the run goes on with SDL's dummy driver: why not, in
    // the user's own bytes (DISPLAY's value among them).
    std::string no_window_reason;
};

// Starts SDL's video and opens the window, with the driver the user names
// in SDL_VIDEODRIVER, or else with the first of the drivers that show a
// window that works, or else with the dummy driver. Never tries SDL 1.2's
// text-terminal drivers. A start that fails leaves screen null and says
// why in open_failure.
display_start init_display();

// Shuts SDL down and closes the window: once, as the process exits
// (app/main.cpp), whichever way the run ended.
void quit_display();
