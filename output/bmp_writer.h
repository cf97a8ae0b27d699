// SPDX-License-Identifier: Zlib
// The picture as an 8-bit indexed BMP, written into an open descriptor.
#pragma once

#include <SDL.h>

#include "io/failure.h"

// Writes surface through fd, which stays open and unsynced. SDL finishes a
// BMP's header last, by seeking back; so the whole file is made in memory
// first and written in one go, front to back, which every kind of file
// takes: a FIFO or a terminal, which cannot seek, and a file system that
// writes a return in the wrong place. Returns the failure of the call that
// failed, in SDL's words where SDL gave any, or no failure.
failure write_bmp(SDL_Surface *surface, int fd);
