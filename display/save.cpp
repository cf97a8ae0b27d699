// SPDX-License-Identifier: Zlib
#include "display/save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display/messages.h"
#include "signals/signals.h"

namespace {

// Hidden, and short so that it fits wherever the final name fits.
constexpr char temp_name_pattern[] = ".tintwalk-XXXXXX";
constexpr mode_t new_file_mode = 0666;  // what fopen's "wb" asks for
// SDL writes the picture a row at a time; a large buffer turns thousands of
// small writes into a few.
constexpr size_t write_buffer_size = 1024 * 1024;

std::string directory_part(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? std::string() : std::string(path, slash + 1);
}

mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void report_save_failure(const char *reason)
{
    printf(display_messages::save_failed, reason);
}

// The temporary file as a stdio stream that remembers why its first write
// failed: behind a large buffer that write happens inside a later seek or
// flush, and errno no longer tells by the time SDL returns.
struct temp_file {
    int fd;
    int write_errno;
};

ssize_t temp_file_write(void *cookie, const char *data, size_t size)
{
    temp_file *file = static_cast<temp_file *>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(file->fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (file->write_errno == 0)
                file->write_errno = n < 0 ? errno : EIO;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int temp_file_seek(void *cookie, off64_t *offset, int whence)
{
    off_t position = lseek(static_cast<temp_file *>(cookie)->fd, *offset, whence);
    if (position < 0)
        return -1;
    *offset = position;
    return 0;
}

// The descriptor outlives the stream: it is synced and closed afterwards.
int temp_file_close(void *)
{
    return 0;
}

const char *write_failure_reason(const temp_file &file)
{
    if (file.write_errno != 0)
        return strerror(file.write_errno);
    const char *sdl_reason = SDL_GetError();
    if (sdl_reason != nullptr && sdl_reason[0] != '\0')
        return sdl_reason;
    return strerror(EIO);
}

// Writes surface as a BMP through stream. Returns the reason on failure,
// nullptr on success.
const char *write_bmp(SDL_Surface *surface, FILE *stream, const temp_file &file)
{
    SDL_RWops *rw = SDL_RWFromFP(stream, 0);
    if (rw == nullptr)
        return SDL_GetError();
    SDL_ClearError();
    int saved = SDL_SaveBMP_RW(surface, rw, 1);
    // Errors that only show when the buffer is written out count too.
    if (saved < 0 || ferror(stream) || fflush(stream) != 0)
        return write_failure_reason(file);
    return nullptr;
}

// Writes surface into the open temporary file, brings it to the disk and
// closes it. Returns the reason on failure, nullptr on success.
const char *write_temp_file(SDL_Surface *surface, int fd)
{
    temp_file file{fd, 0};
    cookie_io_functions_t functions{nullptr, temp_file_write, temp_file_seek, temp_file_close};
    FILE *stream = fopencookie(&file, "wb", functions);
    if (stream == nullptr) {
        const char *reason = strerror(errno);
        close(fd);
        return reason;
    }
    // The C library takes a size only together with a buffer of ours; the
    // stream is closed before this one goes.
    std::vector<char> buffer(write_buffer_size);
    setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
    const char *reason = write_bmp(surface, stream, file);
    if (fclose(stream) != 0 && reason == nullptr)
        reason = write_failure_reason(file);
    if (reason == nullptr && fsync(fd) != 0)
        reason = strerror(errno);
    if (close(fd) != 0 && reason == nullptr)
        reason = strerror(errno);
    return reason;
}

}  // namespace

bool save_picture(SDL_Surface *surface, const char *path)
{
    std::string temp_path = directory_part(path) + temp_name_pattern;
    // The temporary file is known to the signal handler from the moment it
    // exists until it has been renamed or removed.
    sigset_t saved;
    begin_signal_hold(&saved);
    int fd = mkstemp(&temp_path[0]);
    int mkstemp_errno = errno;
    if (fd >= 0 && !watch_temp_file(temp_path.c_str())) {
        close(fd);
        unlink(temp_path.c_str());
        fd = -1;
        mkstemp_errno = ENAMETOOLONG;
    }
    end_signal_hold(&saved);
    if (fd < 0) {
        report_save_failure(strerror(mkstemp_errno));
        return false;
    }
    const char *reason = nullptr;
    if (fchmod(fd, new_file_mode & ~current_umask()) != 0) {
        reason = strerror(errno);
        close(fd);
    } else {
        reason = write_temp_file(surface, fd);
    }
    begin_signal_hold(&saved);
    if (reason == nullptr && rename(temp_path.c_str(), path) != 0)
        reason = strerror(errno);
    if (reason != nullptr)
        unlink(temp_path.c_str());
    forget_temp_file();
    end_signal_hold(&saved);
    if (reason != nullptr) {
        report_save_failure(reason);
        return false;
    }
    return true;
}
