// SPDX-License-Identifier: Zlib
// The window: 512x512, 8 bits per pixel, its own hardware palette.
#pragma once

#include <SDL.h>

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

// Starts SDL's video and opens the window. False when either fails; a
// window that could not be opened leaves screen null.
bool init_display();

void quit_display();
