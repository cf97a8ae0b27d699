// SPDX-License-Identifier: Zlib
// What a taken-over decoder child can send down the results pipe, in
// chunks of every size, through the run's receiver: whatever it is, the
// receiver must never read or write past the surface it made, and must
// call the stream complete only when it holds exactly the picture the
// header, found sound, describes.
#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decode/check.h"
#include "decode/receive.h"
#include "fuzz/chunks.h"

namespace {

// A header may ask for up to 2 GiB, which the run would allocate; the
// fuzzer keeps to pictures it can make thousands of a second.
constexpr uint64_t largest_fuzzed_picture = 1u << 22;
constexpr size_t largest_chunk = 65536;  // what a pipe holds at once
constexpr int display_depth = 8;
constexpr int display_colors = 256;

SDL_Surface *display_format_holder = nullptr;

[[noreturn]] void broken(const char *what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

bool readable(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

// Takes everything the pipe holds now; false once the receiver stops.
bool drain(int fd, received_results *got)
{
    while (readable(fd))
        if (!take_results(fd, got, display_format_holder->format))
            return false;
    return true;
}

void check(const received_results &got)
{
    if (got.complete + got.invalid + got.no_surface > 1)
        broken("more than one ending");
    if (got.picture != nullptr) {
        if (!header_is_sound(got.header) || got.picture->w != got.header.width ||
            got.picture->h != got.header.height)
            broken("a surface for a header that is not sound");
        // Rows of another length than the surface's are refused before a
        // pixel is read into it.
        if (got.picture->pitch != got.header.pitch && (!got.invalid || got.pixel_bytes != 0))
            broken("pixels read into rows of another length");
        if (got.pixel_bytes > got.header.byte_count)
            broken("more pixels taken than the header counts");
    }
    if (got.complete && (got.picture == nullptr || got.pixel_bytes != got.header.byte_count))
        broken("complete without every pixel");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    display_format_holder =
        SDL_CreateRGBSurface(SDL_SWSURFACE, 1, 1, display_depth, 0, 0, 0, 0);
    if (display_format_holder == nullptr)
        abort();
    SDL_Color colors[display_colors] = {};
    SDL_SetColors(display_format_holder, colors, 0, display_colors);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    chunker chunks = make_chunker(&data, &size);
    picture_header header{};
    if (size >= sizeof header) {
        memcpy(&header, data, sizeof header);
        if (header_is_sound(header) && header.byte_count > largest_fuzzed_picture)
            return 0;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        abort();
    received_results got;
    bool listening = true;
    while (listening && size > 0) {
        size_t chunk = next_chunk(&chunks, size < largest_chunk ? size : largest_chunk);
        if (write(ends[1], data, chunk) != static_cast<ssize_t>(chunk))
            abort();
        data += chunk;
        size -= chunk;
        listening = drain(ends[0], &got);
        check(got);
    }
    close(ends[1]);
    while (listening)
        listening = take_results(ends[0], &got, display_format_holder->format);
    check(got);
    close(ends[0]);
    if (got.picture != nullptr)
        SDL_FreeSurface(got.picture);
    return 0;
}
