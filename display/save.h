// SPDX-License-Identifier: Zlib
// Writing the finished picture without ever losing what was there before.
#pragma once

#include <SDL.h>

// Writes surface as a BMP to a temporary file beside path and renames it
// over path once every byte is on disk. On failure prints why, removes the
// temporary file, leaves any existing file at path untouched and returns
// false.
bool save_picture(SDL_Surface *surface, const char *path);
