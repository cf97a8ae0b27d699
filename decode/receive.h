// SPDX-License-Identifier: Zlib
// The receiver: the picture as the decoder child hands it back through the
// results pipe, a header and then the 8-bit pixels, taken and checked as
// they arrive. The child may have been taken over by the picture, so
// nothing it sends is believed until it has been checked.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/channel.h"

// What the run has taken from the results pipe so far.
struct received_results {
    picture_header header{};
    size_t header_bytes = 0;
    SDL_Surface *picture = nullptr;  // the run's, once the header has been found sound
    uint64_t pixel_bytes = 0;
    bool invalid = false;            // the child handed back something unsound
    bool no_surface = false;         // the run could not allocate the picture
    std::string no_surface_reason;   // SDL's reason for that
    bool complete = false;           // every pixel arrived, and nothing more
};

// How much of the stream has arrived: it moves whenever the child hands
// back anything.
uint64_t bytes_received(const received_results &got);

// Takes what fd holds now, with one read: the header (checked, and the
// surface made for it in display_format, with its palette) or the pixels
// straight into that surface, or the end of the stream. Returns false at
// the end of the stream or once the run stops listening; got then says
// why.
bool take_results(int fd, received_results *got, const SDL_PixelFormat *display_format);
