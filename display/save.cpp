// SPDX-License-Identifier: Zlib
#include "display/save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "display/messages.h"
#include "signals/signals.h"

namespace {

// Hidden, and short so that it fits wherever the final name fits.
constexpr char temp_name_pattern[] = ".tintwalk-XXXXXX";
constexpr mode_t new_file_mode = 0666;  // what fopen's "wb" asks for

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

// SDL decides success by whether its error text is empty; the stream's own
// error flag and errno say more about why a write fell short.
const char *write_failure_reason(FILE *stream, int saved_errno)
{
    const char *sdl_reason = SDL_GetError();
    if (!ferror(stream) && sdl_reason != nullptr && sdl_reason[0] != '\0')
        return sdl_reason;
    return strerror(saved_errno != 0 ? saved_errno : EIO);
}

// Writes surface into the open temporary file and closes it. Returns the
// reason on failure, nullptr on success.
const char *write_bmp(SDL_Surface *surface, FILE *stream)
{
    SDL_RWops *rw = SDL_RWFromFP(stream, 0);
    if (rw == nullptr) {
        fclose(stream);
        return SDL_GetError();
    }
    SDL_ClearError();
    errno = 0;
    int saved = SDL_SaveBMP_RW(surface, rw, 1);
    int saved_errno = errno;
    if (saved < 0 || ferror(stream)) {
        const char *reason = write_failure_reason(stream, saved_errno);
        fclose(stream);
        return reason;
    }
    // Errors that only show when the buffer reaches the disk count too.
    if (fflush(stream) != 0 || fsync(fileno(stream)) != 0) {
        int flush_errno = errno;
        fclose(stream);
        return strerror(flush_errno);
    }
    if (fclose(stream) != 0)
        return strerror(errno);
    return nullptr;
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
    FILE *stream = nullptr;
    if (fchmod(fd, new_file_mode & ~current_umask()) != 0) {
        reason = strerror(errno);
        close(fd);
    } else if ((stream = fdopen(fd, "wb")) == nullptr) {
        reason = strerror(errno);
        close(fd);
    } else {
        reason = write_bmp(surface, stream);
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
