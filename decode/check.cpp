// SPDX-License-Identifier: Zlib
// The size checks that stand between a malformed picture and the memory
// SDL would overrun.
#include "decode/check.h"

#include <climits>

namespace {

// SDL 1.2 computes a surface's byte size as int pitch * int height.
constexpr int64_t largest_surface_bytes = INT_MAX;

bool rows_fit(int64_t width, int64_t height, int64_t bytes_per_pixel, int64_t pitch)
{
    return width >= 1 && height >= 1 && pitch >= width * bytes_per_pixel &&
           pitch * height <= largest_surface_bytes;
}

}  // namespace

bool decoded_size_is_sound(const SDL_Surface *surface)
{
    if (surface->format == nullptr || surface->pixels == nullptr ||
        surface->format->BytesPerPixel < 1 || surface->format->BytesPerPixel > 4)
        return false;
    return rows_fit(surface->w, surface->h, surface->format->BytesPerPixel, surface->pitch);
}

bool header_is_sound(const picture_header &header)
{
    return rows_fit(header.width, header.height, 1, header.pitch) &&
           header.byte_count == static_cast<uint64_t>(int64_t{header.pitch} * header.height);
}
