// SPDX-License-Identifier: Zlib
// The decoder child: from the fork, through the sandbox, to the picture
// handed back or the reason it was not.
#include "decode/child/child.h"

#include <SDL.h>
#include <SDL_image.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decode/check.h"
#include "decode/child/codec_warm_up.h"
#include "decode/child/forget.h"
#include "decode/child/sandbox.h"
#include "io/failure.h"
#include "io/transfer.h"
#include "signals/signals.h"
#include "signals/time_limits.h"

#ifdef TINTWALK_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#ifdef TINTWALK_COVERAGE
extern "C" void __gcov_dump();
#endif

namespace {

// Above the channel's fixed numbers, so that moving a pipe end there never
// overwrites another; as low as that, so a caller's small descriptor limit
// still leaves room.
constexpr int first_spare_fd = format_fd + 1;
// Deeper formats have no palette for the format message to carry.
constexpr int largest_palette_depth = 8;
constexpr Uint32 color_key_off = 0;
constexpr Uint32 unused_color_key = 255;
constexpr Uint32 alpha_off = 0;

// GIMP 2.10 and later write XCF version 11 and up, whose 64-bit offsets
// SDL_image 1.2.12 reads as 32-bit: it makes nothing of them, or spins
// until the CPU limit. "gimp xcf file" is version 0, "gimp xcf v011"
// version 11.
constexpr char xcf_versioned_signature[] = "gimp xcf v";
constexpr size_t xcf_signature_length = sizeof xcf_versioned_signature - 1;
constexpr size_t xcf_header_length = 14;  // the signature, three digits, a zero

// The child ends with _exit: no at-exit routine of the run, no flush of the
// run's buffered output, nothing sent to the display.
constexpr int child_done = child_done_status;
constexpr int child_gave_up = child_gave_up_status;

[[noreturn]] void end_child(int status)
{
#ifdef TINTWALK_COVERAGE
    // _exit skips the at-exit routine that writes gcov's counts; the
    // coverage build's filter lets these writes through.
    __gcov_dump();
#endif
    _exit(status);
}

[[noreturn]] void finish(decode_report *report, decode_stage stage)
{
    report->stage = stage;
    end_child(stage == stage_done ? child_done : child_gave_up);
}

[[noreturn]] void refuse(decode_report *report, decode_stage stage)
{
    const char *reason = SDL_GetError();
    strncpy(report->reason, reason != nullptr ? reason : "", reason_size - 1);
    report->reason[reason_size - 1] = '\0';
    finish(report, stage);
}

// The child must die with the run, even by SIGKILL; should the run have
// gone already, between the fork and here, nobody would kill it.
void die_with_the_run(pid_t run_pid)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != run_pid)
        end_child(child_gave_up);
}

// Keeps standard error, the results pipe and the format pipe, at fixed
// numbers, and closes everything else: standard input and output, and
// whatever else the run held when it forked. All three ends are moved up
// before any is checked; a failed move gives the error the last failing
// one left.
failure keep_only_channels(child_ends ends)
{
    int format = fcntl(ends.format, F_DUPFD, first_spare_fd);
    int results = fcntl(ends.results, F_DUPFD, first_spare_fd);
    int error = fcntl(ends.error, F_DUPFD, first_spare_fd);
    if (format < 0 || results < 0 || error < 0)
        return system_failure("fcntl", errno);
    if (dup2(error, sandbox_error_fd) < 0 || dup2(results, sandbox_results_fd) < 0 ||
        dup2(format, format_fd) < 0)
        return system_failure("dup2", errno);
    if (close_range(format_fd + 1, ~0U, 0) != 0)
        return system_failure("close_range", errno);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    return failure();
}

// False when the run closed the pipe without sending the format (it is
// not going to decode), or sent a format with no palette that fits.
bool receive_format(format_message *format)
{
    if (failed(read_all(format_fd, format, sizeof *format)))
        return false;
    close(format_fd);
    return format->bits_per_pixel >= 1 && format->bits_per_pixel <= largest_palette_depth &&
           format->color_count >= 1 && format->color_count <= palette_size;
}

// The XCF version the file declares, or -1 when it is no versioned XCF.
int xcf_version(SDL_RWops *file)
{
    char header[xcf_header_length];
    int start = SDL_RWtell(file);
    int got = SDL_RWread(file, header, 1, sizeof header);
    SDL_RWseek(file, start, RW_SEEK_SET);
    if (got != static_cast<int>(sizeof header) ||
        memcmp(header, xcf_versioned_signature, xcf_signature_length) != 0 ||
        header[xcf_header_length - 1] != '\0')
        return -1;
    int version = 0;
    for (size_t i = xcf_signature_length; i < xcf_header_length - 1; i++) {
        if (header[i] < '0' || header[i] > '9')
            return -1;
        version = version * 10 + (header[i] - '0');
    }
    return version;
}

// The pixels go into the pipe by reference, not copied: the child never
// touches them again, and the pipe holds the pages until the run has read
// them, even past the child's exit.
bool splice_all(int fd, void *data, size_t size)
{
    return !failed(transfer_all(
        "vmsplice",
        [](int to, char *bytes, size_t count) {
            iovec chunk{bytes, count};
            return vmsplice(to, &chunk, 1, 0);
        },
        fd, static_cast<char *>(data), size));
}

bool send_picture(const SDL_Surface *picture)
{
    picture_header header{};
    header.width = picture->w;
    header.height = picture->h;
    header.pitch = picture->pitch;
    header.byte_count = static_cast<uint64_t>(picture->pitch) * static_cast<uint64_t>(picture->h);
    return !failed(write_all(sandbox_results_fd, &header, sizeof header)) &&
           splice_all(sandbox_results_fd, picture->pixels, header.byte_count);
}

// The window's format, as SDL_DisplayFormat would convert to it: its
// depth, through the display's palette. The display itself is the run's;
// the child never had one.
SDL_Surface *make_format_holder(const format_message &format)
{
    SDL_Surface *holder =
        SDL_CreateRGBSurface(SDL_SWSURFACE, 1, 1, format.bits_per_pixel, 0, 0, 0, 0);
    if (holder != nullptr)
        SDL_SetColors(holder, const_cast<SDL_Color *>(format.colors), 0, format.color_count);
    return holder;
}

// Opened here rather than by SDL_RWFromFile, as fopen opens it, so that
// the run can give the system's reason beside SDL's words. A folder opens,
// and only reading it fails: that too is told, and SDL_image still says
// what it says of it. Where the open fails, SDL_RWFromFile fails the same
// way and sets the error text users have always seen.
SDL_RWops *open_picture(const char *imgfilename, decode_report *report)
{
    int fd = open(imgfilename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report->open_error = errno;
        return SDL_RWFromFile(imgfilename, "rb");
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
        report->open_error = EISDIR;
    FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        SDL_SetError("%s", strerror(errno));
        close(fd);
        return nullptr;
    }
    return SDL_RWFromFP(file, 1);
}

// The child's own start: the run's signals and mask, death with the run,
// no environment, first in line for the OOM killer, and only the channel's
// descriptors.
void set_up_child(pid_t run_pid, decode_report *report, child_ends ends, const sigset_t *run_mask)
{
    reset_signals_in_child(run_mask);
    die_with_the_run(run_pid);
    forget_environment();
    prefer_for_oom_kill();
    failure why = keep_only_channels(ends);
    if (failed(why)) {
        report->error_number = why.number;
        finish(report, stage_channels_failed);
    }
#ifdef TINTWALK_SANITIZED
    // Reports cannot open their log files inside the sandbox; they go to
    // standard error instead, where the tests look for them.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(sandbox_error_fd)));
#endif
}

// The picture as SDL_image reads it, from picture_file, which nothing has
// read yet; inside the sandbox.
SDL_Surface *load_picture(SDL_RWops *picture_file, const char *imgfilename, decode_report *report)
{
    int version = xcf_version(picture_file);
    if (version >= first_misread_xcf_version) {
        report->xcf_version = version;
        finish(report, stage_xcf_too_new);
    }

    // As IMG_Load does: the extension is the hint for formats without a
    // signature of their own, such as TGA. SDL_image 1.2 takes it as a
    // non-const pointer but does not write through it.
    const char *extension = strrchr(imgfilename, '.');
    // Whatever SDL said before (the open, the XCF check, SDL's own start)
    // is not why the load failed.
    SDL_ClearError();
    SDL_Surface *image =
        IMG_LoadTyped_RW(picture_file, 1, const_cast<char *>(extension ? extension + 1 : nullptr));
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
    return image;
}

// What SDL_DisplayFormat does with a picture that has neither colour key
// nor alpha: a software surface in the display's format. Frees image.
SDL_Surface *convert_picture(SDL_Surface *image, const format_message &format,
                             decode_report *report)
{
    report->stage = stage_converting;
    SDL_ClearError();
    SDL_Surface *format_holder = make_format_holder(format);
    if (format_holder == nullptr)
        refuse(report, stage_convert_refused);
    // sdl12-compat leaves "Surface doesn't have a colorkey" behind while it
    // makes the holder, without failing: that is no conversion's reason.
    SDL_ClearError();
    SDL_Surface *display_image = SDL_ConvertSurface(image, format_holder->format, SDL_SWSURFACE);
    if (display_image == nullptr)
        refuse(report, stage_convert_refused);
    SDL_FreeSurface(image);
    SDL_FreeSurface(format_holder);
    return display_image;
}

// Up to the sandbox, every step is here, in its order; from there on the
// picture is loaded, converted and sent back.
[[noreturn]] void decode_in_child(const char *imgfilename, pid_t run_pid, decode_report *report,
                                  child_ends ends, const sigset_t *run_mask)
{
    set_up_child(run_pid, report, ends, run_mask);
    static format_message format;
    if (!receive_format(&format))
        end_child(child_done);

    report->stage = stage_loading;
    // Every library that could decode it sets itself up, as the sandbox
    // would not let it; nothing of the picture is read for that.
    warm_up_codecs();
    // Nothing of the user's environment stays in the child's memory, where
    // a taken-over decoder could read it and send it out with the pixels:
    // neither what the run's calls left on the stack nor what the child's
    // own calls, the warm-up's among them, saved there since. Called here,
    // not in a function of its own, so that every frame of those calls
    // lies below the wipe's.
    forget_dead_stack();
    // Opened before the filter goes up, which forbids opening anything,
    // and not read: the first byte of the picture is read under the CPU
    // limit and the filter.
    SDL_RWops *picture_file = open_picture(imgfilename, report);
    if (picture_file == nullptr)
        refuse(report, stage_load_refused);
    if (failure why = enter_sandbox(decode_cpu_seconds); failed(why)) {
        report->error_number = why.number;
        finish(report, stage_sandbox_failed);
    }

    SDL_Surface *image = load_picture(picture_file, imgfilename, report);
    SDL_Surface *display_image = convert_picture(image, format, report);
    report->stage = stage_sending;
    if (!send_picture(display_image))
        finish(report, stage_sending);
    finish(report, stage_done);
}

// What decode_in_child is called with, kept off the run's stack, which
// run_on_fresh_stack wipes: the run's signal mask was in one of its frames.
struct child_start {
    const char *imgfilename;
    pid_t run_pid;
    decode_report *report;
    child_ends ends;
    sigset_t run_mask;
};
child_start start;

[[noreturn]] void decode_from_start()
{
    decode_in_child(start.imgfilename, start.run_pid, start.report, start.ends, &start.run_mask);
}

}  // namespace

void run_decoder_child(const char *imgfilename, pid_t run_pid, decode_report *report,
                       child_ends ends, const sigset_t *run_mask)
{
    start = child_start{imgfilename, run_pid, report, ends, *run_mask};
    // Returns only when there was no fresh stack to be had.
    report->error_number = run_on_fresh_stack(decode_from_start).number;
    finish(report, stage_channels_failed);
}
