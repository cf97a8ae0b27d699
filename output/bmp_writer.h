// SPDX-License-Identifier: Zlib
// The picture as an 8-bit indexed BMP, written into an open descriptor.
#pragma once

#include <SDL.h>

// Writes surface through fd, which stays open and unsynced. SDL finishes a
// BMP's header last, by seeking back; where fd cannot seek (a FIFO, a
// terminal) the whole file is made in memory first and written in one go.
// Returns the reason on failure, nullptr on success.
const char *write_bmp(SDL_Surface *surface, int fd);
