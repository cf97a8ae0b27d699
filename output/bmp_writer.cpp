// SPDX-License-Identifier: Zlib
#include "output/bmp_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// SDL writes the picture a row at a time; a buffer of a sixteenth of the
// picture turns thousands of small writes into about sixteen, and is not
// so large that filling fresh pages of it costs more than the writes.
constexpr size_t smallest_write_buffer = 64 * 1024;
constexpr size_t largest_write_buffer = 1024 * 1024;
constexpr size_t writes_per_picture = 16;

size_t write_buffer_size(const SDL_Surface *surface)
{
    size_t bytes = static_cast<size_t>(surface->pitch) * static_cast<size_t>(surface->h);
    size_t size = bytes / writes_per_picture;
    return size < smallest_write_buffer ? smallest_write_buffer
           : size > largest_write_buffer ? largest_write_buffer
                                         : size;
}

// Where the stream's bytes go: straight to the descriptor or, when it
// cannot seek, into memory. It remembers why its first write failed:
// behind a large buffer that write happens inside a later seek or flush,
// and errno no longer tells by the time SDL returns.
struct bmp_sink {
    int fd;
    int write_errno;
    bool in_memory;
    std::string memory;
    size_t position;
};

const char *write_all(bmp_sink *sink, const char *data, size_t size, size_t *done)
{
    *done = 0;
    while (*done < size) {
        ssize_t n = write(sink->fd, data + *done, size - *done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (sink->write_errno == 0)
                sink->write_errno = n < 0 ? errno : EIO;
            return strerror(sink->write_errno);
        }
        *done += static_cast<size_t>(n);
    }
    return nullptr;
}

ssize_t sink_write(void *cookie, const char *data, size_t size)
{
    bmp_sink *sink = static_cast<bmp_sink *>(cookie);
    if (sink->in_memory) {
        if (sink->memory.size() < sink->position + size)
            sink->memory.resize(sink->position + size);
        memcpy(&sink->memory[sink->position], data, size);
        sink->position += size;
        return static_cast<ssize_t>(size);
    }
    size_t done = 0;
    if (write_all(sink, data, size, &done) != nullptr && done == 0)
        return -1;
    return static_cast<ssize_t>(done);
}

int sink_seek(void *cookie, off64_t *offset, int whence)
{
    bmp_sink *sink = static_cast<bmp_sink *>(cookie);
    if (!sink->in_memory) {
        off_t position = lseek(sink->fd, *offset, whence);
        if (position < 0)
            return -1;
        *offset = position;
        return 0;
    }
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

const char *write_failure_reason(const bmp_sink &sink)
{
    if (sink.write_errno != 0)
        return strerror(sink.write_errno);
    const char *sdl_reason = SDL_GetError();
    if (sdl_reason != nullptr && sdl_reason[0] != '\0')
        return sdl_reason;
    return strerror(EIO);
}

const char *save_through(SDL_Surface *surface, FILE *stream, const bmp_sink &sink)
{
    SDL_RWops *rw = SDL_RWFromFP(stream, 0);
    if (rw == nullptr)
        return SDL_GetError();
    SDL_ClearError();
    int saved = SDL_SaveBMP_RW(surface, rw, 1);
    // Errors that only show when the buffer is written out count too.
    if (saved < 0 || ferror(stream) || fflush(stream) != 0)
        return write_failure_reason(sink);
    return nullptr;
}

}  // namespace

const char *write_bmp(SDL_Surface *surface, int fd)
{
    bmp_sink sink{fd, 0, lseek(fd, 0, SEEK_CUR) < 0, std::string(), 0};
    cookie_io_functions_t functions{nullptr, sink_write, sink_seek, sink_close};
    FILE *stream = fopencookie(&sink, "wb", functions);
    if (stream == nullptr)
        return strerror(errno);
    // The C library takes a size only together with a buffer of ours; the
    // stream is closed before this one goes. Left uninitialised: every
    // byte is written before it is read.
    size_t buffer_size = write_buffer_size(surface);
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    setvbuf(stream, buffer.get(), _IOFBF, buffer_size);
    const char *reason = save_through(surface, stream, sink);
    if (fclose(stream) != 0 && reason == nullptr)
        reason = write_failure_reason(sink);
    if (reason == nullptr && sink.in_memory) {
        size_t done = 0;
        reason = write_all(&sink, sink.memory.data(), sink.memory.size(), &done);
    }
    return reason;
}
