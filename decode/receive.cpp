// SPDX-License-Identifier: Zlib
// The receiver: the header and the pixels from the results pipe, checked.
#include "decode/receive.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "decode/check.h"

namespace {

constexpr uintptr_t huge_page_size = 2u << 20;
constexpr size_t largest_read = 1u << 30;

// An empty surface in the window's format, of the size the child declared,
// for the pixels the child hands back: its pixel memory advised into huge
// pages, and the palette the window's format maps through, as
// SDL_DisplayFormat copies it into every surface it makes. Null when SDL
// cannot allocate it.
SDL_Surface *make_display_surface(const picture_header &header,
                                  const SDL_PixelFormat *display_format)
{
    SDL_Surface *picture = SDL_CreateRGBSurface(SDL_SWSURFACE, header.width, header.height,
                                                display_format->BitsPerPixel, 0, 0, 0, 0);
    if (picture == nullptr)
        return nullptr;
    // The pixels arrive in one stream; huge pages take them with a few
    // hundred times fewer page faults where the system allows them.
    uintptr_t start = reinterpret_cast<uintptr_t>(picture->pixels);
    uintptr_t end = start + static_cast<uintptr_t>(header.byte_count);
    uintptr_t first = (start + huge_page_size - 1) & ~(huge_page_size - 1);
    uintptr_t last = end & ~(huge_page_size - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    const SDL_Palette *palette = display_format->palette;
    if (palette != nullptr)
        SDL_SetPalette(picture, SDL_LOGPAL, palette->colors, 0, palette->ncolors);
    return picture;
}

bool take_header(int fd, received_results *got, const SDL_PixelFormat *display_format)
{
    ssize_t n = read(fd, reinterpret_cast<char *>(&got->header) + got->header_bytes,
                     sizeof got->header - got->header_bytes);
    if (n <= 0)
        return n < 0 && errno == EINTR;
    got->header_bytes += static_cast<size_t>(n);
    if (got->header_bytes < sizeof got->header)
        return true;
    if (!header_is_sound(got->header)) {
        got->invalid = true;
        return false;
    }
    got->picture = make_display_surface(got->header, display_format);
    if (got->picture == nullptr) {
        const char *reason = SDL_GetError();
        got->no_surface_reason = reason != nullptr ? reason : "";
        got->no_surface = true;
        return false;
    }
    // The pixels are read into the run's own surface: rows of any other
    // length than its own would run past its end.
    if (got->picture->pitch != got->header.pitch) {
        got->invalid = true;
        return false;
    }
    return true;
}

// Anything past the last pixel is a lie about the size.
bool take_end(int fd, received_results *got)
{
    char extra;
    ssize_t n = read(fd, &extra, 1);
    if (n < 0 && errno == EINTR)
        return true;
    if (n > 0)
        got->invalid = true;
    else if (n == 0)
        got->complete = true;
    return false;
}

}  // namespace

uint64_t bytes_received(const received_results &got)
{
    return got.header_bytes + got.pixel_bytes;
}

bool take_results(int fd, received_results *got, const SDL_PixelFormat *display_format)
{
    if (got->header_bytes < sizeof got->header)
        return take_header(fd, got, display_format);
    uint64_t wanted = got->header.byte_count - got->pixel_bytes;
    if (wanted == 0)
        return take_end(fd, got);
    size_t chunk = wanted < largest_read ? static_cast<size_t>(wanted) : largest_read;
    ssize_t n = read(fd, static_cast<char *>(got->picture->pixels) + got->pixel_bytes, chunk);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    got->pixel_bytes += static_cast<uint64_t>(n);
    return true;
}
