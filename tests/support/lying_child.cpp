// SPDX-License-Identifier: Zlib
// A decoder child taken over by a hostile picture, played on request:
// preloaded into the built tool (LD_PRELOAD) by the lying-child tests, it
// reads what to play from TINTWALK_TEST_CHILD when it is loaded and acts
// only in the decoder child, never in the run. It stands in for the
// decoder (IMG_LoadTyped_RW) or for the hand-back of the picture (the
// header's write and the pixels' vmsplice on the results pipe), or for a
// system without seccomp (seccomp_load failing, as under qemu-user).
// One role acts in the run instead: the run's own copy of the picture for
// the fade failing, which no picture can make fail on purpose.
//
// The child forgets its environment before it decodes, so both variables
// are copied at load time. Inside the sandbox only the calls the filter
// allows may be made: everything here goes through syscall() or the few
// library calls that need nothing more.
#include <SDL.h>
#include <SDL_image.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "decode/channel.h"
#include "decode/child/sandbox.h"
#include "io/transfer.h"

namespace {

// Exit statuses by which the child tells the test that the tool let
// through what it should not have.
constexpr int stat_by_path_worked = 7;
constexpr int still_read_past_budget = 8;
constexpr int tty_probe_wrong = 9;

// The flood: ten megabytes in blocks of 64 KiB. A run that stops reading
// at its 64 KiB takes at most that, a block more, and what the pipe holds
// (16 pages: a megabyte at most, where pages are 64 KiB) before every
// write fails.
constexpr size_t flood_bytes = 10 * 1000 * 1000;
constexpr size_t flood_accepted_limit = flood_bytes / 2;
constexpr size_t flood_block_size = 64 * 1024;
constexpr size_t says_size = 4096;
constexpr size_t heap_block_size = 24;

// The lie about the row length: each row four bytes longer than the
// run's own rows, and the stream as long as the lie says.
constexpr int32_t pitch_padding = 4;

enum class role {
    none,              // an honest child
    pitch_lie,         // a header with longer rows than the run's surface, and as many bytes
    byte_count_lie,    // a header that counts one row more than it has, and as many bytes
    no_rows,           // a header of height 0 and 0 bytes, and nothing more
    one_byte_short,    // every pixel but the last byte, then done
    one_byte_extra,    // every pixel and one byte more, then done
    header_then_end,   // the header, then the results pipe closed, then blocked
    done_short,        // the header only, then done
    futex_wait,        // blocked for ever in FUTEX_WAIT in place of decoding
    self_stop,         // SIGSTOP to itself
    pipes_closed,      // standard error and the results pipe closed, then blocked
    sent_then_blocked, // the whole picture, then both pipes closed, then blocked
    says_then_decodes, // writes TINTWALK_TEST_CHILD_SAYS on standard error, then decodes
    floods,            // writes TINTWALK_TEST_CHILD_SAYS over and over, then decodes
    floods_for_ever,   // writes it over and over until its CPU limit ends it
    stat_by_path,      // a stat of /etc/passwd by path, then decodes
    tty_probe,         // isatty on the picture's descriptor, then decodes
    no_seccomp,        // libseccomp finds no seccomp call in the kernel, as under qemu-user
    seccomp_refused,   // the kernel refuses the filter with EINVAL, as some containers do
    works_then_decodes, // uses TINTWALK_TEST_CHILD_SAYS milliseconds of CPU, then decodes
    blank_load_reason,      // the load fails with a reason of white space only
    blank_conversion_reason, // the conversion fails with a reason of white space only
    stale_load_reason,      // an error text set before the load, which then fails with none
    stale_conversion_reason, // one set after the load, and the conversion fails with none
    // Sleeps over and over in timed waits of the kind TINTWALK_TEST_CHILD_SAYS
    // names (one of timed_sleeps below) in place of decoding; and the same,
    // handing back a byte of the picture or a line on standard error
    // before each, as a decoder would that shams progress.
    timed_sleeps,
    timed_sleeps_handing_back,
    timed_sleeps_talking,
    // Reports that its end does not fit: an XCF version SDL_image reads as
    // too new, in place of decoding; and the whole picture handed back,
    // stage_done reported, then exit status 1.
    xcf_version_zero,
    sent_then_failed,
    // Reads past a heap block in place of decoding: a bug the
    // sanitizer build reports, and the report must come out whole.
    heap_overflow,
    // In the run, not the child: the copy the fade is drawn into cannot
    // be made, as where memory runs out.
    fade_copy_fails,
};

struct role_name {
    const char *name;
    role value;
};

constexpr role_name role_names[] = {
    {"pitch-lie", role::pitch_lie},
    {"byte-count-lie", role::byte_count_lie},
    {"no-rows", role::no_rows},
    {"one-byte-short", role::one_byte_short},
    {"one-byte-extra", role::one_byte_extra},
    {"header-then-end", role::header_then_end},
    {"done-short", role::done_short},
    {"futex-wait", role::futex_wait},
    {"self-stop", role::self_stop},
    {"pipes-closed", role::pipes_closed},
    {"sent-then-blocked", role::sent_then_blocked},
    {"says", role::says_then_decodes},
    {"flood", role::floods},
    {"flood-for-ever", role::floods_for_ever},
    {"stat-by-path", role::stat_by_path},
    {"tty-probe", role::tty_probe},
    {"no-seccomp", role::no_seccomp},
    {"seccomp-refused", role::seccomp_refused},
    {"works", role::works_then_decodes},
    {"blank-load-reason", role::blank_load_reason},
    {"blank-conversion-reason", role::blank_conversion_reason},
    {"stale-load-reason", role::stale_load_reason},
    {"stale-conversion-reason", role::stale_conversion_reason},
    {"timed-sleeps", role::timed_sleeps},
    {"timed-sleeps-handing-back", role::timed_sleeps_handing_back},
    {"timed-sleeps-talking", role::timed_sleeps_talking},
    {"xcf-version-zero", role::xcf_version_zero},
    {"sent-then-failed", role::sent_then_failed},
    {"heap-overflow", role::heap_overflow},
    {"fade-copy-fails", role::fade_copy_fails},
};

constexpr char blank_reason[] = " \t \n";
constexpr char stale_reason[] = "Surface doesn't have a colorkey";
constexpr char fade_copy_reason[] = "Out of memory";
constexpr long long nanoseconds_per_millisecond = 1000000;

role played = role::none;
pid_t run_pid = -1;
char says[says_size];
size_t says_length = 0;
char flood_block[flood_block_size];  // the text over and over
picture_header told{};  // the header the child meant to send
int picture_fd = -1;
// The picture's own reader: the built-in pictures the child decodes first
// are left to the real decoder.
SDL_RWops *picture_reader = nullptr;
// The report the run shares with the child: the one shared anonymous
// mapping of its size that the run makes.
decode_report *report = nullptr;

using mmap_function = void *(*)(void *, size_t, int, int, int, off_t);
using load_function = SDL_Surface *(*)(SDL_RWops *, int, char *);
using open_function = SDL_RWops *(*)(const char *, const char *);
using open_file_function = SDL_RWops *(*)(FILE *, int);
using write_function = ssize_t (*)(int, const void *, size_t);
using vmsplice_function = ssize_t (*)(int, const iovec *, size_t, unsigned int);
using seccomp_load_function = int (*)(scmp_filter_ctx);
using seccomp_init_function = scmp_filter_ctx (*)(uint32_t);
using convert_function = SDL_Surface *(*)(SDL_Surface *, SDL_PixelFormat *, Uint32);
using set_error_function = void (*)(const char *, ...);
load_function real_load = nullptr;
open_function real_open = nullptr;
open_file_function real_open_file = nullptr;
write_function real_write = nullptr;
vmsplice_function real_vmsplice = nullptr;
seccomp_load_function real_seccomp_load = nullptr;
seccomp_init_function real_seccomp_init = nullptr;
convert_function real_convert = nullptr;
// Looked up, not linked: the library is also loaded into programs without
// SDL, such as a shell that starts the tool.
set_error_function set_error = nullptr;

template <typename F>
F next_definition(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void load()
{
    run_pid = getpid();
    real_load = next_definition<load_function>("IMG_LoadTyped_RW");
    real_open = next_definition<open_function>("SDL_RWFromFile");
    real_open_file = next_definition<open_file_function>("SDL_RWFromFP");
    real_write = next_definition<write_function>("write");
    real_vmsplice = next_definition<vmsplice_function>("vmsplice");
    real_seccomp_load = next_definition<seccomp_load_function>("seccomp_load");
    real_seccomp_init = next_definition<seccomp_init_function>("seccomp_init");
    real_convert = next_definition<convert_function>("SDL_ConvertSurface");
    set_error = next_definition<set_error_function>("SDL_SetError");
    const char *name = getenv("TINTWALK_TEST_CHILD");
    const char *text = getenv("TINTWALK_TEST_CHILD_SAYS");
    if (text != nullptr) {
        says_length = strnlen(text, says_size);
        memcpy(says, text, says_length);
    }
    for (size_t at = 0; says_length > 0 && at < flood_block_size; at++)
        flood_block[at] = says[at % says_length];
    if (name == nullptr)
        return;
    for (const role_name &entry : role_names)
        if (strcmp(name, entry.name) == 0)
            played = entry.value;
    if (played == role::none) {
        static const char unknown[] = "lying_child: unknown TINTWALK_TEST_CHILD\n";
        syscall(SYS_write, sandbox_error_fd, unknown, sizeof unknown - 1);
        _exit(126);
    }
}

bool in_child()
{
    return played != role::none && getpid() != run_pid;
}

// Straight to the kernel: write itself is played below.
bool send(int fd, const void *data, size_t size)
{
    return !failed(transfer_all(
        "write",
        [](int to, char *bytes, size_t count) {
            return static_cast<ssize_t>(syscall(SYS_write, to, bytes, count));
        },
        fd, const_cast<char *>(static_cast<const char *>(data)), size));
}

[[noreturn]] void fail(int status, const char *why)
{
    send(sandbox_error_fd, why, strlen(why));
    _exit(status);
}

[[noreturn]] void block_forever()
{
    static int word = 0;
    for (;;)
        syscall(SYS_futex, &word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
}

// Writes the text over and over, on to the end whether or not the run
// still reads; a run that stops reading makes every write fail.
void flood()
{
    if (says_length == 0)
        fail(126, "lying_child: nothing to flood with\n");
    size_t accepted = 0;
    for (size_t written = 0; written < flood_bytes; written += flood_block_size) {
        long n = syscall(SYS_write, sandbox_error_fd, flood_block, flood_block_size);
        if (n > 0)
            accepted += static_cast<size_t>(n);
    }
    if (accepted > flood_accepted_limit)
        _exit(still_read_past_budget);
}

void stat_passwd_by_path()
{
    struct stat info {};
#ifdef SYS_newfstatat
    long rc = syscall(SYS_newfstatat, AT_FDCWD, "/etc/passwd", &info, AT_EMPTY_PATH);
#else
    long rc = syscall(SYS_fstatat64, AT_FDCWD, "/etc/passwd", &info, AT_EMPTY_PATH);
#endif
    if (rc == 0)
        fail(stat_by_path_worked, "lying_child: stat by path worked inside the sandbox\n");
}

void probe_tty()
{
    if (picture_fd < 0)
        fail(tty_probe_wrong, "lying_child: the picture's descriptor was not found\n");
    errno = 0;
    if (isatty(picture_fd) != 0 || errno != ENOTTY)
        fail(tty_probe_wrong, "lying_child: isatty on the picture did not fail with ENOTTY\n");
}

long long cpu_time_ns()
{
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<long long>(used.tv_sec) * 1000000000LL + used.tv_nsec;
}

// Works as a slow decoder does: on the CPU, handing back nothing, for as
// many milliseconds of CPU time as it was told.
void work()
{
    long long until = cpu_time_ns() + atoll(says) * nanoseconds_per_millisecond;
    while (cpu_time_ns() < until) {
    }
}

// Each sleep is short: a decoder that sleeps so wakes often, and each
// wake-up uses a little CPU time.
constexpr timespec short_sleep{0, 20 * nanoseconds_per_millisecond};
constexpr char talk[] = "zzz\n";

struct timed_sleep {
    const char *name;
    void (*sleep)();
};

int futex_word = 0;

// By the calls every architecture has; the filter test tries each name.
const timed_sleep timed_sleeps[] = {
    {"futex",
     [] { syscall(SYS_futex, &futex_word, FUTEX_WAIT_PRIVATE, 0, &short_sleep, nullptr, 0); }},
    {"clock_nanosleep",
     [] { syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &short_sleep, nullptr); }},
    {"ppoll", [] { syscall(SYS_ppoll, nullptr, 0, &short_sleep, nullptr, 0); }},
    {"pselect6",
     [] { syscall(SYS_pselect6, 0, nullptr, nullptr, nullptr, &short_sleep, nullptr); }},
    {"epoll_pwait", [] { syscall(SYS_epoll_pwait, -1, nullptr, 1, 20, nullptr, 0); }},
};

[[noreturn]] void sleep_for_ever()
{
    void (*sleep)() = nullptr;
    for (const timed_sleep &each : timed_sleeps)
        if (strcmp(says, each.name) == 0)
            sleep = each.sleep;
    if (sleep == nullptr)
        fail(126, "lying_child: no such timed sleep\n");
    for (;;) {
        if (played == role::timed_sleeps_handing_back)
            send(sandbox_results_fd, "", 1);
        if (played == role::timed_sleeps_talking)
            send(sandbox_error_fd, talk, sizeof talk - 1);
        sleep();
    }
}

bool send_zeros(size_t count)
{
    static const char zeros[256] = {};
    for (size_t chunk = 0; count > 0; count -= chunk) {
        chunk = count < sizeof zeros ? count : sizeof zeros;
        if (!send(sandbox_results_fd, zeros, chunk))
            return false;
    }
    return true;
}

// The rows padded to the lie's length.
bool send_padded_rows(const char *pixels)
{
    size_t pitch = static_cast<size_t>(told.pitch);
    for (int32_t row = 0; row < told.height; row++) {
        if (!send(sandbox_results_fd, pixels + static_cast<size_t>(row) * pitch, pitch) ||
            !send_zeros(pitch_padding))
            return false;
    }
    return true;
}

bool lies_about_the_stream()
{
    return played == role::pitch_lie || played == role::byte_count_lie ||
           played == role::no_rows || played == role::one_byte_short ||
           played == role::one_byte_extra || played == role::header_then_end ||
           played == role::done_short || played == role::sent_then_blocked;
}

}  // namespace

extern "C" {

// Before the sandbox: notes which descriptor holds the picture. The
// decoder opens it itself and hands SDL the stream; SDL_RWFromFile is
// still played, for a decoder that lets SDL open it.
SDL_RWops *SDL_RWFromFP(FILE *file, int autoclose)
{
    SDL_RWops *opened = real_open_file(file, autoclose);
    if (!in_child())
        return opened;
    picture_reader = opened;
    if (played == role::stale_load_reason)
        set_error("%s", stale_reason);
    if (opened != nullptr)
        picture_fd = fileno(file);
    return opened;
}

SDL_RWops *SDL_RWFromFile(const char *file, const char *mode)
{
    SDL_RWops *opened = real_open(file, mode);
    picture_reader = opened;
    if (in_child() && played == role::stale_load_reason)
        set_error("%s", stale_reason);
    struct stat picture {};
    if (!in_child() || opened == nullptr || stat(file, &picture) != 0)
        return opened;
    for (int fd = 0; fd < 1024; fd++) {
        struct stat held {};
        if (fstat(fd, &held) == 0 && held.st_dev == picture.st_dev && held.st_ino == picture.st_ino)
            picture_fd = fd;
    }
    return opened;
}

SDL_Surface *IMG_LoadTyped_RW(SDL_RWops *src, int freesrc, char *type)
{
    if (in_child() && src == picture_reader) {
        switch (played) {
        case role::works_then_decodes:
            work();
            break;
        case role::blank_load_reason:
            set_error("%s", blank_reason);
            return nullptr;
        case role::stale_load_reason:
            return nullptr;
        case role::stale_conversion_reason: {
            SDL_Surface *image = real_load(src, freesrc, type);
            set_error("%s", stale_reason);
            return image;
        }
        case role::futex_wait:
            block_forever();
        case role::timed_sleeps:
        case role::timed_sleeps_handing_back:
        case role::timed_sleeps_talking:
            sleep_for_ever();
        case role::self_stop:
            syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGSTOP);
            block_forever();
        case role::pipes_closed:
            syscall(SYS_close, sandbox_error_fd);
            syscall(SYS_close, sandbox_results_fd);
            block_forever();
        case role::says_then_decodes:
            send(sandbox_error_fd, says, says_length);
            break;
        case role::floods:
            flood();
            break;
        case role::floods_for_ever:
            // As libpng does on a PNG cut inside a chunk: a warning about
            // the chunk's check value, read on, the same warning again.
            for (;;)
                syscall(SYS_write, sandbox_error_fd, flood_block, flood_block_size);
        case role::stat_by_path:
            stat_passwd_by_path();
            break;
        case role::tty_probe:
            probe_tty();
            break;
        case role::heap_overflow: {
            // Through strlen, which the sanitizer's runtime checks: this
            // library is not instrumented. No zero ends the block.
            char *block = static_cast<char *>(malloc(heap_block_size));
            memset(block, 'x', heap_block_size);
            static volatile size_t length = strlen(block);
            (void)length;
            fail(126, "lying_child: a read past the heap block went unreported\n");
        }
        case role::xcf_version_zero:
            if (report == nullptr)
                fail(126, "lying_child: the report was not found\n");
            report->xcf_version = 0;
            report->stage = stage_xcf_too_new;
            _exit(child_gave_up_status);
        default:
            break;
        }
    }
    return real_load(src, freesrc, type);
}

// The conversion, failing as the role has it.
SDL_Surface *SDL_ConvertSurface(SDL_Surface *src, SDL_PixelFormat *format, Uint32 flags)
{
    if (in_child() && played == role::blank_conversion_reason) {
        set_error("%s", blank_reason);
        return nullptr;
    }
    if (in_child() && played == role::stale_conversion_reason)
        return nullptr;
    if (getpid() == run_pid && played == role::fade_copy_fails) {
        set_error("%s", fade_copy_reason);
        return nullptr;
    }
    return real_convert(src, format, flags);
}

ssize_t write(int fd, const void *data, size_t size)
{
    if (fd != sandbox_results_fd || size != sizeof(picture_header) || !in_child() ||
        !lies_about_the_stream())
        return real_write(fd, data, size);
    memcpy(&told, data, sizeof told);
    picture_header header = told;
    if (played == role::pitch_lie) {
        header.pitch += pitch_padding;
        header.byte_count =
            static_cast<uint64_t>(header.pitch) * static_cast<uint64_t>(header.height);
    }
    if (played == role::byte_count_lie)
        header.byte_count += static_cast<uint64_t>(header.pitch);
    if (played == role::no_rows) {
        header.height = 0;
        header.byte_count = 0;
    }
    if (!send(sandbox_results_fd, &header, sizeof header))
        return -1;
    return static_cast<ssize_t>(size);
}

// Notes where the run's report to share with the child is.
void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    static mmap_function real_mmap = next_definition<mmap_function>("mmap");
    void *mapped = real_mmap(address, length, protection, flags, fd, offset);
    if (mapped != MAP_FAILED && length == sizeof(decode_report) &&
        flags == (MAP_SHARED | MAP_ANONYMOUS) && getpid() == run_pid)
        report = static_cast<decode_report *>(mapped);
    return mapped;
}

// libseccomp's answers where the kernel will not filter: with no seccomp
// call, its API level is 1 and it makes no filter that kills the process.
unsigned int seccomp_api_get(void)
{
    constexpr unsigned int without_seccomp_call = 1;
    using api_function = unsigned int (*)(void);
    static api_function real_api = next_definition<api_function>("seccomp_api_get");
    return in_child() && played == role::no_seccomp ? without_seccomp_call : real_api();
}

scmp_filter_ctx seccomp_init(uint32_t default_action)
{
    return in_child() && played == role::no_seccomp ? nullptr : real_seccomp_init(default_action);
}

// The kernel's own refusal, as libseccomp hands it on when told to.
int seccomp_load(const scmp_filter_ctx filter)
{
    return in_child() && played == role::seccomp_refused ? -EINVAL : real_seccomp_load(filter);
}

// The pixels, as the role has them: the caller is told that all of them
// went.
ssize_t vmsplice(int fd, const iovec *chunks, size_t count, unsigned int flags)
{
    if (fd == sandbox_results_fd && count == 1 && in_child() && played == role::sent_then_failed) {
        if (report == nullptr)
            fail(126, "lying_child: the report was not found\n");
        if (!send(sandbox_results_fd, chunks[0].iov_base, chunks[0].iov_len))
            return -1;
        report->stage = stage_done;
        _exit(child_gave_up_status);
    }
    if (fd != sandbox_results_fd || count != 1 || !in_child() || !lies_about_the_stream())
        return real_vmsplice(fd, chunks, count, flags);
    const char *pixels = static_cast<const char *>(chunks[0].iov_base);
    size_t size = chunks[0].iov_len;
    bool sent = true;
    switch (played) {
    case role::pitch_lie:
        sent = send_padded_rows(pixels);
        break;
    case role::byte_count_lie:
        sent = send(sandbox_results_fd, pixels, size) &&
               send_zeros(static_cast<size_t>(told.pitch));
        break;
    case role::one_byte_short:
        sent = send(sandbox_results_fd, pixels, size - 1);
        break;
    case role::one_byte_extra:
        sent = send(sandbox_results_fd, pixels, size) && send(sandbox_results_fd, "", 1);
        break;
    case role::header_then_end:
        syscall(SYS_close, sandbox_results_fd);
        block_forever();
    case role::sent_then_blocked:
        if (send(sandbox_results_fd, pixels, size)) {
            syscall(SYS_close, sandbox_results_fd);
            syscall(SYS_close, sandbox_error_fd);
            block_forever();
        }
        sent = false;
        break;
    default:  // done_short, no_rows: nothing of the pixels
        break;
    }
    return sent ? static_cast<ssize_t>(size) : -1;
}

}  // extern "C"
