// SPDX-License-Identifier: Zlib
// The size checks that keep a malformed picture from overrunning memory.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "decode/channel.h"

// A decoded surface SDL may convert: width and height at least 1, rows at
// least as long as their pixels, and pitch x height no more than the block
// SDL allocated for it (SDL 1.2 sizes that block in int arithmetic, so a
// product past INT_MAX means the block is smaller than the picture).
bool decoded_size_is_sound(const SDL_Surface *surface);

// A header the child handed back that describes a picture the run can
// take: width and height at least 1, an 8-bit row at least width long,
// and byte_count exactly pitch x height, within the same int range.
bool header_is_sound(const picture_header &header);
