// SPDX-License-Identifier: Zlib
#include "decode/decode.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "decode/channel.h"
#include "decode/check.h"
#include "decode/child.h"
#include "decode/messages.h"
#include "signals/signals.h"

namespace {

// A decoder that floods standard error (libpng on some broken files
// writes megabytes a second) reaches the user's only this far.
constexpr size_t error_output_budget = 64 * 1024;
constexpr int results_pipe_size = 1024 * 1024;
constexpr Uint32 software_surface = 0;
constexpr int display_bits_per_pixel = 8;

// What the run has taken from the results pipe so far.
struct transfer {
    picture_header header{};
    size_t header_bytes = 0;
    SDL_Surface *picture = nullptr;
    uint64_t pixel_bytes = 0;
    bool invalid = false;         // the child handed back something unsound
    bool no_surface = false;      // the run could not allocate the picture
    bool complete = false;        // every pixel arrived, and nothing more
};

struct child_channels {
    int results = -1;  // read ends, the run's
    int error = -1;
};

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Returns false at the end of the stream.
bool forward_error_output(int fd, size_t *budget)
{
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return n < 0 && errno == EINTR;
    size_t forwarded = static_cast<size_t>(n) < *budget ? static_cast<size_t>(n) : *budget;
    *budget -= forwarded;
    const char *bytes = buffer;
    while (forwarded > 0) {
        ssize_t written = write(STDERR_FILENO, bytes, forwarded);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        bytes += written;
        forwarded -= static_cast<size_t>(written);
    }
    return true;
}

// The palette the window's format maps through, as SDL_DisplayFormat
// copies it into every surface it makes.
SDL_Surface *make_display_surface(const picture_header &header,
                                  const SDL_PixelFormat *display_format)
{
    SDL_Surface *picture = SDL_CreateRGBSurface(software_surface, header.width, header.height,
                                                display_bits_per_pixel, 0, 0, 0, 0);
    if (picture == nullptr)
        return nullptr;
    // The pixels arrive in one stream; huge pages take them with a few
    // hundred times fewer page faults where the system allows them.
    uintptr_t start = reinterpret_cast<uintptr_t>(picture->pixels);
    uintptr_t end = start + static_cast<uintptr_t>(header.byte_count);
    uintptr_t huge = 2u << 20;
    uintptr_t first = (start + huge - 1) & ~(huge - 1);
    uintptr_t last = end & ~(huge - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    const SDL_Palette *palette = display_format->palette;
    if (palette != nullptr)
        SDL_SetPalette(picture, SDL_LOGPAL, palette->colors, 0, palette->ncolors);
    return picture;
}

// Takes what the pipe holds now. Returns false at the end of the stream or
// once the run stops listening.
bool take_results(int fd, transfer *got, const SDL_PixelFormat *display_format)
{
    if (got->header_bytes < sizeof got->header) {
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
            got->no_surface = true;
            return false;
        }
        if (got->picture->pitch != got->header.pitch) {
            got->invalid = true;
            return false;
        }
        return true;
    }
    uint64_t wanted = got->header.byte_count - got->pixel_bytes;
    if (wanted == 0) {
        // Anything past the last pixel is a lie about the size.
        char extra;
        ssize_t n = read(fd, &extra, 1);
        if (n < 0 && errno == EINTR)
            return true;
        if (n > 0)
            got->invalid = true;
        else
            got->complete = true;
        return false;
    }
    size_t chunk = wanted < (1u << 30) ? static_cast<size_t>(wanted) : (1u << 30);
    ssize_t n = read(fd, static_cast<char *>(got->picture->pixels) + got->pixel_bytes, chunk);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    got->pixel_bytes += static_cast<uint64_t>(n);
    return true;
}

// Reads both pipes until the child has closed them, or until it has shown
// itself unsound, in which case it is killed.
void collect(pid_t child, child_channels *channels, transfer *got,
             const SDL_PixelFormat *display_format)
{
    size_t error_budget = error_output_budget;
    while (channels->results >= 0 || channels->error >= 0) {
        pollfd fds[2] = {{channels->results, POLLIN, 0}, {channels->error, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            kill(child, SIGKILL);
            break;
        }
        if (fds[0].revents != 0 && !take_results(channels->results, got, display_format)) {
            close_fd(&channels->results);
            if (!got->complete)
                kill(child, SIGKILL);
        }
        if (fds[1].revents != 0 && !forward_error_output(channels->error, &error_budget))
            close_fd(&channels->error);
    }
    close_fd(&channels->results);
    close_fd(&channels->error);
}

// Waits for the child without reaping it, so that its pid cannot be
// reused while the signal handler may still kill it; then reaps it and
// stops watching, with the ending signals held in between.
int reap(pid_t child)
{
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    sigset_t saved;
    begin_signal_hold(&saved);
    int wstatus = 0;
    while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    forget_child();
    end_signal_hold(&saved);
    return wstatus;
}

// The reason text comes from the child: bounded, and with control bytes
// replaced, so that it cannot run past its buffer or drive the terminal.
void clean_reason(char *reason)
{
    reason[reason_size - 1] = '\0';
    for (char *c = reason; *c != '\0'; c++)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            *c = '?';
}

// Says why the picture did not arrive. The child's report is read once,
// into a copy, and every field checked before it is used.
void report_failure(const decode_report *shared, const transfer &got, int wstatus)
{
    decode_report report;
    memcpy(&report, shared, sizeof report);
    clean_reason(report.reason);
    if (got.no_surface) {
        printf(decode_messages::conversion_failed, SDL_GetError());
        return;
    }
    if (got.invalid) {
        printf(decode_messages::invalid_size, static_cast<int>(got.header.width),
               static_cast<int>(got.header.height));
        return;
    }
    if (WIFSIGNALED(wstatus)) {
        bool converting = report.stage == stage_converting || report.stage == stage_sending;
        printf(converting ? decode_messages::conversion_stopped : decode_messages::decoding_stopped,
               strsignal(WTERMSIG(wstatus)));
        return;
    }
    switch (report.stage) {
    case stage_load_refused:
        printf(decode_messages::load_failed, report.reason);
        return;
    case stage_bad_size:
        printf(decode_messages::invalid_size, static_cast<int>(report.width),
               static_cast<int>(report.height));
        return;
    case stage_convert_refused:
        printf(decode_messages::conversion_failed, report.reason);
        return;
    case stage_sandbox_failed:
        printf(decode_messages::load_failed, strerror(report.error_number));
        return;
    case stage_done:
        // Said it was done, but the pixels did not all arrive.
        printf(decode_messages::invalid_size, static_cast<int>(got.header.width),
               static_cast<int>(got.header.height));
        return;
    default:
        printf(decode_messages::decoding_exited, WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
        return;
    }
}

bool make_pipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC) == 0;
}

}  // namespace

SDL_Surface *decode_picture(const char *imgfilename, const SDL_PixelFormat *display_format)
{
    // The report lives in memory the child shares, so it survives the
    // child's death; the pixels go through a pipe, which a file-size limit
    // does not cut short.
    void *shared = mmap(nullptr, sizeof(decode_report), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        printf(decode_messages::load_failed, strerror(errno));
        return nullptr;
    }
    decode_report *report = static_cast<decode_report *>(shared);
    report->stage = stage_starting;

    int results[2] = {-1, -1}, error[2] = {-1, -1};
    if (!make_pipe(results) || !make_pipe(error)) {
        printf(decode_messages::load_failed, strerror(errno));
        for (int fd : {results[0], results[1], error[0], error[1]})
            if (fd >= 0)
                close(fd);
        munmap(shared, sizeof(decode_report));
        return nullptr;
    }
    fcntl(results[0], F_SETPIPE_SZ, results_pipe_size);

    // Whatever the run has buffered for standard output stays with the run:
    // the child never flushes it.
    sigset_t saved;
    begin_signal_hold(&saved);
    pid_t child = fork();
    if (child == 0)
        run_decoder_child(imgfilename, report, results[1], error[1]);
    int fork_errno = errno;
    if (child > 0)
        watch_child(child);
    end_signal_hold(&saved);
    close(results[1]);
    close(error[1]);

    child_channels channels{results[0], error[0]};
    transfer got;
    int wstatus = 0;
    if (child < 0) {
        close_fd(&channels.results);
        close_fd(&channels.error);
        printf(decode_messages::load_failed, strerror(fork_errno));
    } else {
        collect(child, &channels, &got, display_format);
        wstatus = reap(child);
        bool delivered = got.complete && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 &&
                         report->stage == stage_done;
        if (!delivered)
            report_failure(report, got, wstatus);
        else {
            munmap(shared, sizeof(decode_report));
            return got.picture;
        }
    }
    if (got.picture != nullptr)
        SDL_FreeSurface(got.picture);
    munmap(shared, sizeof(decode_report));
    return nullptr;
}
