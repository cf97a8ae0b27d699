// SPDX-License-Identifier: Zlib
#include "output/bmp_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "io/transfer.h"

namespace {

// What the file holds besides the rows: its header, the picture's header
// and a colour table of 256 entries. Only a hint, to allocate once.
constexpr size_t bmp_head_size = 14 + 40 + 256 * 4;

// The file as SDL makes it, in memory: SDL goes back to fill in the
// header's offset and size once it knows them, and some file systems put
// a write that goes back in the wrong place (fusefat), so the descriptor
// is written front to back only, in one go, as a shell redirect writes.
struct bmp_sink {
    std::string memory;
    size_t position;
};

ssize_t sink_write(void *cookie, const char *data, size_t size)
{
    bmp_sink *sink = static_cast<bmp_sink *>(cookie);
    // Nothing may be thrown through the C library.
    try {
        if (sink->memory.size() < sink->position + size)
            sink->memory.resize(sink->position + size);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(&sink->memory[sink->position], data, size);
    sink->position += size;
    return static_cast<ssize_t>(size);
}

int sink_seek(void *cookie, off64_t *offset, int whence)
{
    bmp_sink *sink = static_cast<bmp_sink *>(cookie);
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(sink->position)
                                        : static_cast<off64_t>(sink->memory.size());
    if (*offset < -base) {
        errno = EINVAL;
        return -1;
    }
    sink->position = static_cast<size_t>(base + *offset);
    *offset = static_cast<off64_t>(sink->position);
    return 0;
}

// The descriptor outlives the stream: the caller syncs and closes it.
int sink_close(void *)
{
    return 0;
}

// The call what failed in SDL's words, or as an I/O error where SDL gave
// none.
failure sdl_failure(const char *what)
{
    const char *sdl_reason = SDL_GetError();
    if (sdl_reason != nullptr && sdl_reason[0] != '\0')
        return library_failure(what, sdl_reason);
    return system_failure(what, EIO);
}

failure save_through(SDL_Surface *surface, FILE *stream)
{
    SDL_RWops *rw = SDL_RWFromFP(stream, 0);
    if (rw == nullptr) {
        const char *sdl_reason = SDL_GetError();
        return library_failure("SDL_RWFromFP", sdl_reason != nullptr ? sdl_reason : "");
    }
    SDL_ClearError();
    if (SDL_SaveBMP_RW(surface, rw, 1) < 0 || ferror(stream) || fflush(stream) != 0)
        return sdl_failure("SDL_SaveBMP");
    return failure();
}

}  // namespace

failure write_bmp(SDL_Surface *surface, int fd)
{
    bmp_sink sink{std::string(), 0};
    try {
        sink.memory.reserve(static_cast<size_t>(surface->pitch) *
                                static_cast<size_t>(surface->h) +
                            bmp_head_size);
    } catch (const std::bad_alloc &) {
        return system_failure("reserve", ENOMEM);
    }
    cookie_io_functions_t functions{nullptr, sink_write, sink_seek, sink_close};
    FILE *stream = fopencookie(&sink, "wb", functions);
    if (stream == nullptr)
        return system_failure("fopencookie", errno);
    // Every write goes to memory at once: a buffer in front would only
    // copy the bytes twice.
    setvbuf(stream, nullptr, _IONBF, 0);
    failure f = save_through(surface, stream);
    if (fclose(stream) != 0 && !failed(f))
        f = sdl_failure("fclose");
    if (failed(f))
        return f;
    failure written = write_all(fd, sink.memory.data(), sink.memory.size());
    // A write that took nothing without saying why.
    if (failed(written) && written.number == 0)
        return system_failure(written.what, EIO);
    return written;
}
