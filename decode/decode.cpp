// SPDX-License-Identifier: Zlib
// The decoder child's life as the run sees it: forked before the display
// opens, sent the display's format, waited for while the receiver takes the
// picture and its standard error is passed on, given up on when it makes
// no progress, reaped, and its failure, if any, put into words.
#include "decode/decode.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "decode/child/child.h"
#include "decode/failure.h"
#include "decode/forward.h"
#include "decode/progress.h"
#include "decode/receive.h"
#include "io/transfer.h"
#include "signals/clock.h"
#include "signals/pidfd.h"
#include "signals/signals.h"
#include "signals/time_limits.h"

namespace {

constexpr int results_pipe_size = 1024 * 1024;
constexpr long long microseconds_per_second = 1000000LL;

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void kill_child(const decoder_child *decoder)
{
    pidfd_send_signal(decoder->pidfd, SIGKILL, nullptr, 0);
}

// Reads both pipes until the child has closed them and ended, until it has
// shown itself unsound, or until it has made no progress for the stall
// period, in which cases it is killed. A child killed for an unsound
// result still has its standard error read, for as long as the run waits
// for it to end (killed_child_wait_ms); one killed for a stall, or when
// poll fails, is read no more. Returns true when it stalled.
bool collect(decoder_child *decoder, received_results *got, const SDL_PixelFormat *display_format)
{
    error_forwarding forwarding = start_forwarding(STDERR_FILENO);
    progress_watch watch = watch_progress(decoder->pid, 0, monotonic_ms());
    bool ended = false, stalled = false;
    long long killed_at = -1;
    while (decoder->results >= 0 || decoder->error >= 0 || !ended) {
        long long now = monotonic_ms();
        if (killed_at >= 0 && now - killed_at >= killed_child_wait_ms)
            break;
        uint64_t output = bytes_received(*got) + (error_output_budget - forwarding.budget);
        if (killed_at < 0 && has_stalled(&watch, output, now)) {
            stalled = true;
            kill_child(decoder);
            break;
        }
        int wait_ms = until_next_look_ms(watch, now);
        if (killed_at >= 0 && killed_at + killed_child_wait_ms - now < wait_ms)
            wait_ms = static_cast<int>(killed_at + killed_child_wait_ms - now);
        pollfd fds[4] = {{decoder->results, POLLIN, 0},
                         {decoder->error, POLLIN, 0},
                         {ended ? -1 : decoder->pidfd, POLLIN, 0},
                         {output_waiting(forwarding) ? forwarding.to : -1, POLLOUT, 0}};
        int ready = poll(fds, 4, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            kill_child(decoder);
            break;
        }
        if (fds[0].revents != 0 && !take_results(decoder->results, got, display_format)) {
            close_fd(&decoder->results);
            if (!got->complete) {
                kill_child(decoder);
                killed_at = monotonic_ms();
            }
        }
        if (fds[1].revents != 0 && !forward_error_output(decoder->error, &forwarding))
            close_fd(&decoder->error);
        if (fds[2].revents != 0)
            ended = true;
        if (fds[3].revents != 0)
            offer_waiting_output(&forwarding);
    }
    offer_waiting_output(&forwarding);
    close_fd(&decoder->results);
    close_fd(&decoder->error);
    return stalled;
}

long long children_cpu_us()
{
    rusage used{};
    if (getrusage(RUSAGE_CHILDREN, &used) != 0)
        return 0;
    return (static_cast<long long>(used.ru_utime.tv_sec) + used.ru_stime.tv_sec) *
               microseconds_per_second +
           used.ru_utime.tv_usec + used.ru_stime.tv_usec;
}

// Reaps the child, which has ended or been killed, and stops watching it,
// with the ending signals held so that the handler never uses a pidfd that
// is being closed. The CPU time it used is what reaping it adds to the
// run's children's. A killed child that does not end within
// killed_child_wait_ms is left unreaped, as killed by the run.
child_ending reap(decoder_child *decoder)
{
    long long before = children_cpu_us();
    siginfo_t info{};
    bool reaped = reap_killed_child(decoder->pidfd, &info);
    long long used = reaped ? children_cpu_us() - before : 0;
    if (!reaped) {
        info.si_code = CLD_KILLED;
        info.si_status = SIGKILL;
    }
    sigset_t saved;
    begin_signal_hold(&saved);
    forget_child();
    close_fd(&decoder->pidfd);
    end_signal_hold(&saved);
    decoder->pid = -1;
    child_ending ended;
    ended.code = info.si_code;
    ended.status = info.si_status;
    ended.at_cpu_kill_limit = used + cpu_limit_slack_us >=
                              static_cast<long long>(sandbox_cpu_kill_seconds(decode_cpu_seconds)) *
                                  microseconds_per_second;
    return ended;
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

// The child's report, read once into the run's own copy: the child can
// change the shared one no more, since it has ended, but every field is
// still its word and checked where it is used.
decode_report read_report(const decode_report *shared)
{
    decode_report report;
    memcpy(&report, shared, sizeof report);
    return report;
}

failure make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        return system_failure("pipe2", errno);
    return failure();
}

// Forks the child with the ending signals held, so that the handler knows
// of it from its first moment; the pidfd is taken before the child can
// have been reaped, since only the run reaps it. The child gets the mask
// the run had before the hold: a signal the caller blocked stays blocked.
// A child whose pidfd could not be taken is killed and reaped at once.
failure fork_child(const char *imgfilename, decoder_child *decoder, child_ends ends)
{
    pid_t run_pid = getpid();
    sigset_t saved;
    begin_signal_hold(&saved);
    failure why;
    pid_t child = fork();
    if (child == 0)
        run_decoder_child(imgfilename, run_pid, decoder->report, ends, &saved);
    if (child > 0) {
        decoder->pid = child;
        decoder->pidfd = pidfd_open(child, 0);
        if (decoder->pidfd >= 0) {
            watch_child(decoder->pidfd);
        } else {
            why = system_failure("pidfd_open", errno);
            kill(child, SIGKILL);
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            decoder->pid = -1;
        }
    } else {
        why = system_failure("fork", errno);
    }
    end_signal_hold(&saved);
    return why;
}

// Prints why the decode gave no picture: the line that names the call, on
// standard output, then, where the picture could not be opened, the
// system's reason on standard error. The only place the module prints.
void print_failure(const failure &why)
{
    fputs(failure_line(why).c_str(), stdout);
    fputs(cannot_open_line(why).c_str(), stderr);
}

// Sends the started child the display's format and takes what it hands
// back until it has ended: the picture in *picture, or why there is none.
failure take_picture(decoder_child *decoder, const SDL_PixelFormat *display_format,
                     SDL_Surface **picture)
{
    format_message format{};
    const SDL_Palette *palette = display_format->palette;
    if (palette != nullptr && palette->ncolors <= palette_size) {
        format.bits_per_pixel = display_format->BitsPerPixel;
        format.color_count = palette->ncolors;
        memcpy(format.colors, palette->colors,
               sizeof(SDL_Color) * static_cast<size_t>(palette->ncolors));
    }
    // A child that died before it read this is reported below, by how it
    // ended.
    write_all(decoder->format, &format, sizeof format);
    close_fd(&decoder->format);

    received_results got;
    bool stalled = collect(decoder, &got, display_format);
    child_ending ended = reap(decoder);
    ended.stalled = stalled;
    decode_report report = read_report(decoder->report);
    bool delivered = !stalled && got.complete && ended.code == CLD_EXITED && ended.status == 0 &&
                     report.stage == stage_done;
    if (delivered) {
        *picture = got.picture;
        return failure();
    }
    if (got.picture != nullptr)
        SDL_FreeSurface(got.picture);
    got.picture = nullptr;
    return decode_failure(report, got, ended, decoder->imgfilename);
}

}  // namespace

decoder_child start_decoder(const char *imgfilename)
{
    decoder_child decoder;
    decoder.imgfilename = imgfilename;
    // The report lives in memory the child shares, so it survives the
    // child's death; the pixels go through a pipe, which a file-size limit
    // does not cut short.
    void *shared = mmap(nullptr, sizeof(decode_report), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        decoder.start = system_failure("mmap", errno);
        return decoder;
    }
    decoder.report = static_cast<decode_report *>(shared);
    decoder.report->stage = stage_starting;

    int format[2] = {-1, -1}, results[2] = {-1, -1}, error[2] = {-1, -1};
    decoder.start = make_pipe(format);
    if (!failed(decoder.start))
        decoder.start = make_pipe(results);
    if (!failed(decoder.start))
        decoder.start = make_pipe(error);
    if (!failed(decoder.start)) {
        fcntl(results[0], F_SETPIPE_SZ, results_pipe_size);
        // Whatever the run has buffered for standard output stays with the
        // run: the child never flushes it.
        decoder.start =
            fork_child(imgfilename, &decoder, child_ends{format[0], results[1], error[1]});
        if (!failed(decoder.start)) {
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
    SDL_Surface *picture = nullptr;
    failure why = decoder->pid < 0 ? start_failure(decoder->start)
                                   : take_picture(decoder, display_format, &picture);
    if (failed(why))
        print_failure(why);
    release(decoder);
    return picture;
}

void stop_decoder(decoder_child *decoder)
{
    if (decoder->pid > 0) {
        kill_child(decoder);
        reap(decoder);
    }
    release(decoder);
}
