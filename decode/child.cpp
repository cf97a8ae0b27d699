// SPDX-License-Identifier: Zlib
#include "decode/child.h"

#include <SDL.h>
#include <SDL_image.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "decode/check.h"
#include "decode/sandbox.h"
#include "signals/signals.h"

#ifdef TINTWALK_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

#ifndef TINTWALK_DECODE_CPU_SECONDS
#define TINTWALK_DECODE_CPU_SECONDS 60
#endif
// Enough for the largest picture SDL takes on a slow machine; a decoder
// that spins is stopped there.
constexpr int decode_cpu_seconds = TINTWALK_DECODE_CPU_SECONDS;

constexpr int first_spare_fd = 10;
constexpr Uint32 color_key_off = 0;
constexpr Uint32 unused_color_key = 255;
constexpr Uint32 alpha_off = 0;

// The child ends with _exit: no at-exit routine of the run, no flush of the
// run's buffered output, nothing sent to the display.
constexpr int child_done = 0;
constexpr int child_gave_up = 1;

[[noreturn]] void finish(decode_report *report, decode_stage stage)
{
    report->stage = stage;
    _exit(stage == stage_done ? child_done : child_gave_up);
}

[[noreturn]] void refuse(decode_report *report, decode_stage stage)
{
    const char *reason = SDL_GetError();
    strncpy(report->reason, reason != nullptr ? reason : "", reason_size - 1);
    report->reason[reason_size - 1] = '\0';
    finish(report, stage);
}

// Keeps standard error and the results pipe, at fixed numbers, and closes
// everything else: standard input and output, the display's connection,
// whatever else the run holds.
bool keep_only_channels(int results_fd, int error_fd)
{
    int results = fcntl(results_fd, F_DUPFD, first_spare_fd);
    int error = fcntl(error_fd, F_DUPFD, first_spare_fd);
    if (results < 0 || error < 0 || dup2(error, sandbox_error_fd) < 0 ||
        dup2(results, sandbox_results_fd) < 0)
        return false;
    if (close_range(sandbox_results_fd + 1, ~0U, 0) != 0)
        return false;
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    return true;
}

bool write_all(int fd, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The pixels go into the pipe by reference, not copied: the child never
// touches them again, and the pipe holds the pages until the run has read
// them, even past the child's exit.
bool splice_all(int fd, const void *data, size_t size)
{
    iovec chunk{const_cast<void *>(data), size};
    while (chunk.iov_len > 0) {
        ssize_t n = vmsplice(fd, &chunk, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        chunk.iov_base = static_cast<char *>(chunk.iov_base) + n;
        chunk.iov_len -= static_cast<size_t>(n);
    }
    return true;
}

bool send_picture(const SDL_Surface *picture)
{
    picture_header header{};
    header.width = picture->w;
    header.height = picture->h;
    header.pitch = picture->pitch;
    header.byte_count = static_cast<uint64_t>(picture->pitch) * static_cast<uint64_t>(picture->h);
    return write_all(sandbox_results_fd, &header, sizeof header) &&
           splice_all(sandbox_results_fd, picture->pixels, header.byte_count);
}

}  // namespace

void run_decoder_child(const char *imgfilename, decode_report *report, int results_fd,
                       int error_fd)
{
    reset_signals_in_child();
    if (!keep_only_channels(results_fd, error_fd)) {
        report->error_number = errno;
        finish(report, stage_sandbox_failed);
    }
#ifdef TINTWALK_SANITIZED
    // Reports cannot open their log files inside the sandbox; they go to
    // standard error instead, where the tests look for them.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(sandbox_error_fd)));
#endif
    report->stage = stage_loading;
    // Opened before the filter goes up, which forbids opening anything.
    SDL_RWops *picture_file = SDL_RWFromFile(imgfilename, "rb");
    if (picture_file == nullptr)
        refuse(report, stage_load_refused);
    if (!enter_sandbox(decode_cpu_seconds)) {
        report->error_number = errno;
        finish(report, stage_sandbox_failed);
    }

    // As IMG_Load does: the extension is the hint for formats without a
    // signature of their own, such as TGA. SDL_image 1.2 takes it as a
    // non-const pointer but does not write through it.
    const char *extension = strrchr(imgfilename, '.');
    SDL_Surface *image = IMG_LoadTyped_RW(picture_file, 1, const_cast<char *>(extension ? extension + 1 : nullptr));
    if (image == nullptr)
        refuse(report, stage_load_refused);
    if (!decoded_size_is_sound(image)) {
        report->width = image->w;
        report->height = image->h;
        finish(report, stage_bad_size);
    }
    // A transparent colour or an alpha channel the file declares becomes an
    // ordinary colour: the converted copy would otherwise carry it along,
    // and the faded redraw would blend instead of copying every pixel.
    SDL_SetColorKey(image, color_key_off, unused_color_key);
    SDL_SetAlpha(image, alpha_off, SDL_ALPHA_OPAQUE);

    report->stage = stage_converting;
    SDL_Surface *display_image = SDL_DisplayFormat(image);
    if (display_image == nullptr)
        refuse(report, stage_convert_refused);
    SDL_FreeSurface(image);

    report->stage = stage_sending;
    if (!send_picture(display_image))
        finish(report, stage_sending);
    finish(report, stage_done);
}
