// SPDX-License-Identifier: Zlib
// Loading the picture and converting it to the window's format, in a
// sandboxed child process, so that a hostile picture can at worst end its
// own child.
#pragma once

#include <SDL.h>

// IMG_Load and SDL_DisplayFormat of imgfilename, run in a child that the
// sandbox confines; the 8-bit pixels it hands back are checked, then put
// into a new surface of display_format's size with its palette. Call once
// the display is open and its palette set. On any failure prints the one
// message that says why and returns nullptr.
SDL_Surface *decode_picture(const char *imgfilename, const SDL_PixelFormat *display_format);
