// SPDX-License-Identifier: Zlib
#include "decode/decode.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "decode/check.h"
#include "decode/child.h"
#include "decode/clean.h"
#include "decode/messages.h"
#include "signals/signals.h"

namespace {

// A decoder that floods standard error (libpng on some broken files
// writes megabytes a second) reaches the user's only this far; then the
// run stops reading it, and spends no more time on it.
constexpr size_t error_output_budget = 64 * 1024;
constexpr int results_pipe_size = 1024 * 1024;
constexpr int last_xcf_version = 999;  // three digits
constexpr uintptr_t huge_page_size = 2u << 20;

// What the run has taken from the results pipe so far.
struct transfer {
    picture_header header{};
    size_t header_bytes = 0;
    SDL_Surface *picture = nullptr;
    uint64_t pixel_bytes = 0;
    bool invalid = false;         // the child handed back something unsound
    bool no_surface = false;      // the run could not allocate the picture
    bool complete = false;        // every pixel arrived, and nothing more
    bool timed_out = false;       // the child gave no answer in time
};

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

long long milliseconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Passes what the child wrote on its standard error on to the user's,
// cleaned, while the budget lasts. Returns false once the run stops
// reading: at the end of the stream, with the budget spent, or when the
// user's standard error takes no more.
bool forward_error_output(int fd, size_t *budget, text_cleaner *cleaner)
{
    char buffer[65536];
    size_t wanted = *budget < sizeof buffer ? *budget : sizeof buffer;
    ssize_t n = read(fd, buffer, wanted);
    if (n < 0 && errno == EINTR)
        return true;
    std::string text;
    if (n > 0) {
        *budget -= static_cast<size_t>(n);
        clean_text(cleaner, buffer, static_cast<size_t>(n), &text);
    }
    bool reading = n > 0 && *budget > 0;
    if (!reading)
        finish_text(cleaner, &text);
    if (!write_all(STDERR_FILENO, text.data(), text.size()))
        return false;
    return reading;
}

// The palette the window's format maps through, as SDL_DisplayFormat
// copies it into every surface it makes.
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
        // The pixels are read into the run's own surface: rows of any other
        // length than its own would run past its end.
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

void kill_child(const decoder_child *decoder)
{
    pidfd_send_signal(decoder->pidfd, SIGKILL, nullptr, 0);
}

// Reads both pipes until the child has closed them and ended, until it has
// shown itself unsound, or until the deadline, in which cases it is killed.
void collect(decoder_child *decoder, transfer *got, const SDL_PixelFormat *display_format)
{
    long long deadline = milliseconds_now() + decode_deadline_seconds * 1000LL;
    size_t error_budget = error_output_budget;
    text_cleaner cleaner = make_text_cleaner(true);
    bool ended = false;
    while (decoder->results >= 0 || decoder->error >= 0 || !ended) {
        long long left = deadline - milliseconds_now();
        if (left <= 0) {
            got->timed_out = true;
            kill_child(decoder);
            break;
        }
        pollfd fds[3] = {{decoder->results, POLLIN, 0},
                         {decoder->error, POLLIN, 0},
                         {ended ? -1 : decoder->pidfd, POLLIN, 0}};
        int ready = poll(fds, 3, static_cast<int>(left < INT_MAX ? left : INT_MAX));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            kill_child(decoder);
            break;
        }
        if (fds[0].revents != 0 && !take_results(decoder->results, got, display_format)) {
            close_fd(&decoder->results);
            if (!got->complete)
                kill_child(decoder);
        }
        if (fds[1].revents != 0 && !forward_error_output(decoder->error, &error_budget, &cleaner))
            close_fd(&decoder->error);
        if (fds[2].revents != 0)
            ended = true;
    }
    close_fd(&decoder->results);
    close_fd(&decoder->error);
}

// Reaps the child and stops watching it, with the ending signals held so
// that the handler never uses a pidfd that is being closed.
siginfo_t reap(decoder_child *decoder)
{
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(decoder->pidfd), &info,
                  WEXITED) < 0 &&
           errno == EINTR) {
    }
    sigset_t saved;
    begin_signal_hold(&saved);
    forget_child();
    close_fd(&decoder->pidfd);
    end_signal_hold(&saved);
    decoder->pid = -1;
    return info;
}

void release(decoder_child *decoder)
{
    close_fd(&decoder->format);
    close_fd(&decoder->results);
    close_fd(&decoder->error);
    if (decoder->report != nullptr)
        munmap(decoder->report, sizeof(decode_report));
    decoder->report = nullptr;
}

bool in_conversion(int32_t stage)
{
    return stage == stage_converting || stage == stage_sending;
}

// Says why the picture did not arrive. The child's report is read once,
// into a copy, and every field checked before it is used.
void report_failure(const decode_report *shared, const transfer &got, const siginfo_t &ended)
{
    decode_report report;
    memcpy(&report, shared, sizeof report);
    report.reason[reason_size - 1] = '\0';
    if (got.timed_out) {
        printf(in_conversion(report.stage) ? decode_messages::conversion_no_answer
                                           : decode_messages::decoding_no_answer,
               decode_deadline_seconds);
        return;
    }
    if (got.no_surface) {
        printf(decode_messages::conversion_failed, SDL_GetError());
        return;
    }
    if (got.invalid) {
        printf(decode_messages::invalid_size, static_cast<int>(got.header.width),
               static_cast<int>(got.header.height));
        return;
    }
    if (ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED) {
        printf(in_conversion(report.stage) ? decode_messages::conversion_stopped
                                           : decode_messages::decoding_stopped,
               strsignal(ended.si_status));
        return;
    }
    switch (report.stage) {
    case stage_load_refused: {
        std::string reason = clean_line(report.reason);
        if (reason.empty())
            fputs(decode_messages::no_reason, stdout);
        else
            printf(decode_messages::load_failed, reason.c_str());
        return;
    }
    case stage_bad_size:
        printf(decode_messages::invalid_size, static_cast<int>(report.width),
               static_cast<int>(report.height));
        return;
    case stage_convert_refused:
        printf(decode_messages::conversion_failed, clean_line(report.reason).c_str());
        return;
    case stage_sandbox_failed:
        // Where seccomp is not to be had (qemu-user, some containers):
        // nothing is decoded without it.
        printf(decode_messages::no_sandbox, strerror(report.error_number));
        return;
    case stage_channels_failed:
        printf(decode_messages::load_failed, strerror(report.error_number));
        return;
    case stage_xcf_too_new:
        if (report.xcf_version >= 0 && report.xcf_version <= last_xcf_version) {
            printf(decode_messages::xcf_not_supported, static_cast<int>(report.xcf_version));
            return;
        }
        break;
    case stage_done:
        // Said it was done, but the pixels did not all arrive.
        printf(decode_messages::invalid_size, static_cast<int>(got.header.width),
               static_cast<int>(got.header.height));
        return;
    default:
        break;
    }
    printf(decode_messages::decoding_exited, ended.si_code == CLD_EXITED ? ended.si_status : -1);
}

bool make_pipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC) == 0;
}

// Forks the child with the ending signals held, so that the handler knows
// of it from its first moment; the pidfd is taken before the child can
// have been reaped, since only the run reaps it.
bool fork_child(const char *imgfilename, decoder_child *decoder, child_ends ends)
{
    pid_t run_pid = getpid();
    sigset_t saved;
    begin_signal_hold(&saved);
    pid_t child = fork();
    if (child == 0)
        run_decoder_child(imgfilename, run_pid, decoder->report, ends);
    if (child > 0) {
        decoder->pid = child;
        decoder->pidfd = pidfd_open(child, 0);
        if (decoder->pidfd >= 0) {
            watch_child(decoder->pidfd);
        } else {
            decoder->start_errno = errno;
            kill(child, SIGKILL);
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            decoder->pid = -1;
        }
    } else {
        decoder->start_errno = errno;
    }
    end_signal_hold(&saved);
    return decoder->pid > 0;
}

}  // namespace

decoder_child start_decoder(const char *imgfilename)
{
    decoder_child decoder;
    // The report lives in memory the child shares, so it survives the
    // child's death; the pixels go through a pipe, which a file-size limit
    // does not cut short.
    void *shared = mmap(nullptr, sizeof(decode_report), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        decoder.start_errno = errno;
        return decoder;
    }
    decoder.report = static_cast<decode_report *>(shared);
    decoder.report->stage = stage_starting;

    int format[2] = {-1, -1}, results[2] = {-1, -1}, error[2] = {-1, -1};
    if (!make_pipe(format) || !make_pipe(results) || !make_pipe(error)) {
        decoder.start_errno = errno;
    } else {
        fcntl(results[0], F_SETPIPE_SZ, results_pipe_size);
        // Whatever the run has buffered for standard output stays with the
        // run: the child never flushes it.
        if (fork_child(imgfilename, &decoder, child_ends{format[0], results[1], error[1]})) {
            decoder.format = format[1];
            decoder.results = results[0];
            decoder.error = error[0];
            format[1] = results[0] = error[0] = -1;
        }
    }
    for (int fd : {format[0], format[1], results[0], results[1], error[0], error[1]})
        if (fd >= 0)
            close(fd);
    if (decoder.pid < 0)
        release(&decoder);
    return decoder;
}

SDL_Surface *decode_picture(decoder_child *decoder, const SDL_PixelFormat *display_format)
{
    if (decoder->pid < 0) {
        printf(decode_messages::load_failed, strerror(decoder->start_errno));
        return nullptr;
    }
    format_message format{};
    const SDL_Palette *palette = display_format->palette;
    if (palette != nullptr && palette->ncolors <= display_palette_size) {
        format.bits_per_pixel = display_format->BitsPerPixel;
        format.color_count = palette->ncolors;
        memcpy(format.colors, palette->colors, sizeof(SDL_Color) * static_cast<size_t>(palette->ncolors));
    }
    // A child that died before it read this is reported below, by how it
    // ended.
    write_all(decoder->format, &format, sizeof format);
    close_fd(&decoder->format);

    transfer got;
    collect(decoder, &got, display_format);
    siginfo_t ended = reap(decoder);
    bool delivered = got.complete && ended.si_code == CLD_EXITED && ended.si_status == 0 &&
                     decoder->report->stage == stage_done;
    if (!delivered) {
        report_failure(decoder->report, got, ended);
        if (got.picture != nullptr)
            SDL_FreeSurface(got.picture);
        got.picture = nullptr;
    }
    release(decoder);
    return got.picture;
}

void stop_decoder(decoder_child *decoder)
{
    if (decoder->pid > 0) {
        kill_child(decoder);
        reap(decoder);
    }
    release(decoder);
}
