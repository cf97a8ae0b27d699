// SPDX-License-Identifier: Zlib
// The decoder's size checks, and the sandbox it runs in.
#include <gtest/gtest.h>

#include <SDL.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decode/channel.h"
#include "decode/check.h"
#include "decode/child/sandbox.h"

namespace {

struct SurfaceCase {
    const char *label;
    int width;
    int height;
    int bytes_per_pixel;
    int pitch;
    bool sound;
};

void PrintTo(const SurfaceCase &c, std::ostream *os)
{
    *os << c.label;
}

class DecodedSize : public testing::TestWithParam<SurfaceCase> {};

TEST_P(DecodedSize, IsJudgedBeforeAnyConversion)
{
    const SurfaceCase &c = GetParam();
    SDL_PixelFormat format{};
    format.BytesPerPixel = static_cast<Uint8>(c.bytes_per_pixel);
    format.BitsPerPixel = static_cast<Uint8>(c.bytes_per_pixel * 8);
    char pixel = 0;
    SDL_Surface surface{};
    surface.format = &format;
    surface.w = c.width;
    surface.h = c.height;
    surface.pitch = static_cast<Uint16>(c.pitch);
    surface.pixels = &pixel;
    EXPECT_EQ(decoded_size_is_sound(&surface), c.sound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodedSize,
    testing::Values(SurfaceCase{"1x1 8-bit", 1, 1, 1, 4, true},
                    SurfaceCase{"37x23 24-bit", 37, 23, 3, 112, true},
                    SurfaceCase{"pitch exactly the row", 16, 8, 4, 64, true},
                    SurfaceCase{"largest 8-bit SDL makes", 16383, 65535, 1, 16384, true},
                    SurfaceCase{"zero width", 0, 8, 3, 0, false},
                    SurfaceCase{"zero height", 16, 0, 3, 48, false},
                    SurfaceCase{"negative width, zero pitch", -65534, 8, 3, 0, false},
                    SurfaceCase{"height -2^31", 16, INT_MIN, 1, 16, false},
                    SurfaceCase{"pitch short of the row", 16, 8, 3, 47, false},
                    SurfaceCase{"pitch wrapped past 16 bits", 30000, 2, 3, (30000 * 3) & 0xFFFF,
                                false},
                    SurfaceCase{"pitch x height past INT_MAX", 16000, 40000, 4, 64000, false},
                    SurfaceCase{"no bytes per pixel", 16, 8, 0, 16, false}),
    [](const testing::TestParamInfo<SurfaceCase> &info) {
        return "case" + std::to_string(info.index);
    });

TEST(DecodedSize, NeedsPixelsAndAFormat)
{
    SDL_PixelFormat format{};
    format.BytesPerPixel = 1;
    SDL_Surface surface{};
    surface.format = &format;
    surface.w = surface.h = 4;
    surface.pitch = 4;
    EXPECT_FALSE(decoded_size_is_sound(&surface)) << "no pixels";
    char pixel = 0;
    surface.pixels = &pixel;
    surface.format = nullptr;
    EXPECT_FALSE(decoded_size_is_sound(&surface)) << "no format";
}

struct HeaderCase {
    int32_t width, height, pitch;
    uint64_t byte_count;
    bool sound;
};

TEST(HandedBackHeader, MustDescribeExactlyTheBytesSent)
{
    const HeaderCase cases[] = {
        {37, 23, 40, 920, true},
        {1, 1, 4, 4, true},
        {16383, 65535, 16384, 16384ull * 65535, true},
        {37, 23, 40, 919, false},               // one byte short
        {37, 23, 40, 921, false},               // one byte more
        {37, 23, 36, 828, false},               // rows shorter than the width
        {0, 23, 4, 92, false},
        {37, 0, 40, 0, false},
        {-37, 23, 40, 920, false},
        {37, -23, 40, 0, false},
        {65536, 65536, 65536, 1ull << 32, false},  // past what SDL allocates
        {37, 23, 40, 920 + (1ull << 32), false},     // agrees only modulo 2^32
    };
    for (const HeaderCase &c : cases) {
        picture_header header{c.width, c.height, c.pitch, 0, c.byte_count};
        EXPECT_EQ(header_is_sound(header), c.sound)
            << c.width << "x" << c.height << " pitch " << c.pitch << " bytes " << c.byte_count;
    }
}

// Runs action in a child inside the sandbox; returns its wait status.
// In a forked child: the descriptors the sandbox lets it write to, then
// the sandbox itself; a child that cannot enter it exits with status 100.
void enter_sandbox_in_child(int cpu_seconds)
{
    int null_out = open("/dev/null", O_WRONLY);
    dup2(null_out, sandbox_error_fd);
    dup2(null_out, sandbox_results_fd);
    if (failed(enter_sandbox(cpu_seconds)))
        _exit(100);
}

// A decoder that never ends by itself.
[[noreturn]] void spin()
{
    for (volatile unsigned long i = 0;; i++) {
    }
}

int status_in_sandbox(const std::function<void()> &action, int cpu_seconds = 60)
{
    pid_t child = fork();
    if (child == 0) {
        enter_sandbox_in_child(cpu_seconds);
        action();
        _exit(0);
    }
    // A child that stopped itself is reported as stopped, then ended.
    int wstatus = 0;
    waitpid(child, &wstatus, WUNTRACED);
    if (WIFSTOPPED(wstatus)) {
        kill(child, SIGKILL);
        int ignored = 0;
        waitpid(child, &ignored, 0);
    }
    return wstatus;
}

void expect_killed_by(int wstatus, int sig, const char *what)
{
    ASSERT_FALSE(WIFSTOPPED(wstatus)) << what << ": stopped, not killed";
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << what << ": exited with "
                                      << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
    EXPECT_EQ(WTERMSIG(wstatus), sig) << what << ": " << strsignal(WTERMSIG(wstatus));
}

TEST(Sandbox, KillsWhatDecodingDoesNotNeed)
{
    struct Forbidden {
        const char *what;
        std::function<void()> action;
    };
    const Forbidden forbidden[] = {
#ifndef TINTWALK_COVERAGE
        // The coverage build's filter lets the child open and write its
        // count files: these three hold in every other build.
        {"opening a file", [] { open("/etc/hostname", O_RDONLY); }},
        {"creating a file", [] { open("/tmp/tintwalk-sandbox-test", O_WRONLY | O_CREAT, 0600); }},
#endif
        {"creating a socket", [] { socket(AF_INET, SOCK_STREAM, 0); }},
        {"forking", [] { fork(); }},
        {"running a program", [] {
             char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
             execv("/bin/true", argv);
         }},
#ifndef TINTWALK_COVERAGE
        {"writing to another descriptor", [] {
             // Any descriptor but standard error and the results pipe.
             if (write(STDOUT_FILENO, "x", 1) < 0)
                 _exit(1);
         }},
#endif
#if !defined(__s390x__)
        // On s390x the C library's mmap is the old one, which the filter
        // refuses whatever it asks (filter_test.cpp tries it there).
        {"executable memory", [] {
             mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         }},
#endif
        {"signalling another process", [] { kill(getppid(), 0); }},
        // A decoder that stops itself would keep the run waiting.
        {"stopping itself", [] { raise(SIGSTOP); }},
        {"signalling itself with another signal", [] { raise(SIGUSR1); }},
        {"advice no allocator gives", [] {
             void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             madvise(page, 4096, MADV_HWPOISON);
         }},
    };
    for (const Forbidden &f : forbidden)
        expect_killed_by(status_in_sandbox(f.action), SIGSYS, f.what);
}

// A sleep that ends by itself wakes the decoder over and over, each time
// using a little CPU, which the run counts as progress: every call that
// sleeps with a timeout kills, under each name this architecture has.
// Each asks for 10 ms, so that one let through ends soon and is seen.
TEST(Sandbox, KillsEverySleepWithATimeout)
{
    struct Sleep {
        const char *what;
        std::function<void()> action;
    };
    static int word = 0;
    static const timespec brief{0, 10 * 1000 * 1000};
    std::vector<Sleep> sleeps = {
        {"futex wait", [] { syscall(SYS_futex, &word, FUTEX_WAIT, 0, &brief, nullptr, 0); }},
        {"private futex wait",
         [] { syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, &brief, nullptr, 0); }},
        {"futex bitset wait",
         [] {
             timespec until{};
             clock_gettime(CLOCK_MONOTONIC, &until);
             until.tv_nsec = 0;
             until.tv_sec += 1;
             syscall(SYS_futex, &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, &until, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
         }},
        {"futex bitset wait on the realtime clock",
         [] {
             timespec until{};
             clock_gettime(CLOCK_REALTIME, &until);
             until.tv_nsec = 0;
             until.tv_sec += 1;
             syscall(SYS_futex, &word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 0, &until,
                     nullptr, FUTEX_BITSET_MATCH_ANY);
         }},
        {"futex priority-inheritance lock",
         [] { syscall(SYS_futex, &word, FUTEX_LOCK_PI, 0, &brief, nullptr, 0); }},
#ifdef SYS_futex_time64
        {"futex_time64 wait",
         [] { syscall(SYS_futex_time64, &word, FUTEX_WAIT, 0, &brief, nullptr, 0); }},
#endif
#ifdef SYS_futex_waitv
        {"futex_waitv", [] { syscall(SYS_futex_waitv, nullptr, 0, 0, &brief, CLOCK_MONOTONIC); }},
#endif
#ifdef SYS_nanosleep
        {"nanosleep", [] { syscall(SYS_nanosleep, &brief, nullptr); }},
#endif
        {"clock_nanosleep",
         [] { syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &brief, nullptr); }},
#ifdef SYS_clock_nanosleep_time64
        {"clock_nanosleep_time64",
         [] { syscall(SYS_clock_nanosleep_time64, CLOCK_MONOTONIC, 0, &brief, nullptr); }},
#endif
#ifdef SYS_poll
        {"poll", [] { syscall(SYS_poll, nullptr, 0, 10); }},
#endif
#ifdef SYS_ppoll
        {"ppoll", [] { syscall(SYS_ppoll, nullptr, 0, &brief, nullptr, 0); }},
#endif
#ifdef SYS_ppoll_time64
        {"ppoll_time64", [] { syscall(SYS_ppoll_time64, nullptr, 0, &brief, nullptr, 0); }},
#endif
#ifdef SYS_select
        {"select",
         [] {
             timeval tv{0, 10000};
             syscall(SYS_select, 0, nullptr, nullptr, nullptr, &tv);
         }},
#endif
#ifdef SYS__newselect
        {"_newselect",
         [] {
             timeval tv{0, 10000};
             syscall(SYS__newselect, 0, nullptr, nullptr, nullptr, &tv);
         }},
#endif
#ifdef SYS_pselect6
        {"pselect6", [] { syscall(SYS_pselect6, 0, nullptr, nullptr, nullptr, &brief, nullptr); }},
#endif
#ifdef SYS_pselect6_time64
        {"pselect6_time64",
         [] { syscall(SYS_pselect6_time64, 0, nullptr, nullptr, nullptr, &brief, nullptr); }},
#endif
#ifdef SYS_epoll_wait
        {"epoll_wait", [] { syscall(SYS_epoll_wait, -1, nullptr, 1, 10); }},
#endif
        {"epoll_pwait", [] { syscall(SYS_epoll_pwait, -1, nullptr, 1, 10, nullptr, 0); }},
#ifdef SYS_epoll_pwait2
        {"epoll_pwait2", [] { syscall(SYS_epoll_pwait2, -1, nullptr, 1, &brief, nullptr, 0); }},
#endif
        {"rt_sigtimedwait",
         [] {
             sigset_t none;
             sigemptyset(&none);
             syscall(SYS_rt_sigtimedwait, &none, nullptr, &brief, sizeof(long));
         }},
        // Or a timer that would wake an untimed wait.
#ifdef SYS_alarm
        {"alarm", [] { syscall(SYS_alarm, 1); }},
#endif
        {"setitimer",
         [] {
             itimerval in_a_while{{0, 0}, {0, 10000}};
             syscall(SYS_setitimer, ITIMER_REAL, &in_a_while, nullptr);
         }},
        {"timer_create",
         [] {
             long timer = 0;
             syscall(SYS_timer_create, CLOCK_MONOTONIC, nullptr, &timer);
         }},
        {"timerfd_create", [] { syscall(SYS_timerfd_create, CLOCK_MONOTONIC, 0); }},
    };
    for (const Sleep &sleep : sleeps)
        expect_killed_by(status_in_sandbox(sleep.action), SIGSYS, sleep.what);
}

// The C library's own waits have no timeout: they stay allowed, and so
// a decoder blocked in one is left to the bound on progress.
TEST(Sandbox, AllowsFutexWaitsWithoutATimeoutAndWakes)
{
    int wstatus = status_in_sandbox([] {
        static int word = 1;
        // The word is not the value waited for: the kernel answers at once.
        for (int operation : {FUTEX_WAIT, FUTEX_WAIT_PRIVATE}) {
            errno = 0;
            if (syscall(SYS_futex, &word, operation, 0, nullptr, nullptr, 0) != -1 ||
                errno != EAGAIN)
                _exit(1);
        }
        errno = 0;
        if (syscall(SYS_futex, &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr,
                    FUTEX_BITSET_MATCH_ANY) != -1 ||
            errno != EAGAIN)
            _exit(2);
#ifdef SYS_futex_time64
        errno = 0;
        if (syscall(SYS_futex_time64, &word, FUTEX_WAIT, 0, nullptr, nullptr, 0) != -1 ||
            errno != EAGAIN)
            _exit(3);
#endif
        for (int operation : {FUTEX_WAKE, FUTEX_WAKE_PRIVATE})
            if (syscall(SYS_futex, &word, operation, 1, nullptr, nullptr, 0) != 0)
                _exit(4);
    });
    ASSERT_TRUE(WIFEXITED(wstatus)) << strsignal(WTERMSIG(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1-3: a wait refused, 4: a wake refused";
}

TEST(Sandbox, AllowsWhatDecodingNeeds)
{
    int picture[2];
    ASSERT_EQ(pipe(picture), 0);
    ASSERT_EQ(write(picture[1], "GIF89a", 6), 6);
    close(picture[1]);
    // Clear of the numbers the sandbox's own descriptors take.
    int picture_fd = fcntl(picture[0], F_DUPFD, 20);
    close(picture[0]);
    int wstatus = status_in_sandbox([&] {
        char bytes[6];
        if (read(picture_fd, bytes, sizeof bytes) != 6)
            _exit(1);
        // Memory of every size the C library hands out, by brk and by mmap.
        for (size_t size : {16u, 4096u, 1u << 20, 64u << 20}) {
            char *block = static_cast<char *>(malloc(size));
            if (block == nullptr)
                _exit(2);
            block[size - 1] = 1;
            free(block);
        }
        if (write(sandbox_error_fd, "warning\n", 8) != 8 || write(sandbox_results_fd, "x", 1) != 1)
            _exit(3);
        close(picture_fd);
    });
    close(picture_fd);
    ASSERT_TRUE(WIFEXITED(wstatus)) << strsignal(WTERMSIG(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// Probes the C library makes on its own get an error, and decoding goes
// on; the answer to a stat by path is never the file's.
TEST(Sandbox, RefusesHarmlessProbes)
{
    int wstatus = status_in_sandbox([] {
        // Room for the kernel's struct of any architecture; untouched by a
        // refused call.
        alignas(8) static unsigned char answer[512];
        const unsigned char untouched[sizeof answer] = {};
        auto refused = [&](long rc) {
            return rc == -1 && errno == EACCES && memcmp(answer, untouched, sizeof answer) == 0;
        };
        // This architecture's own stat by path: newfstatat on 64-bit
        // machines, fstatat64 on 32-bit ones.
        errno = 0;
#ifdef SYS_newfstatat
        if (!refused(syscall(SYS_newfstatat, AT_FDCWD, "/etc/passwd", answer, AT_EMPTY_PATH)))
            _exit(1);
#else
        if (!refused(syscall(SYS_fstatat64, AT_FDCWD, "/etc/passwd", answer, AT_EMPTY_PATH)))
            _exit(1);
#endif
#ifdef SYS_statx
        // statx with AT_EMPTY_PATH still follows a path that is not empty.
        if (!refused(syscall(SYS_statx, AT_FDCWD, "/etc/passwd", 0, STATX_BASIC_STATS, answer)) ||
            !refused(syscall(SYS_statx, sandbox_error_fd, "/etc/passwd", AT_EMPTY_PATH,
                             STATX_BASIC_STATS, answer)))
            _exit(6);
#endif
        struct stat info {};
        if (stat("/etc/passwd", &info) != -1)
            _exit(2);
        errno = 0;
        if (isatty(sandbox_error_fd) || errno != ENOTTY)
            _exit(3);
        // The descriptor's own fstat is what a picture's reader needs.
#ifdef SYS_fstat64
        if (syscall(SYS_fstat64, sandbox_error_fd, answer) != 0)
            _exit(4);
#else
        if (syscall(SYS_fstat, sandbox_error_fd, answer) != 0)
            _exit(4);
#endif
        void *page = mmap(nullptr, 1 << 22, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
        if (page == MAP_FAILED)  // refused where mmap is the old form: the heap's, then
            page = aligned_alloc(4096, 1 << 22);
        for (int advice : {MADV_DONTNEED, MADV_FREE, MADV_HUGEPAGE, MADV_NOHUGEPAGE})
            if (madvise(page, 1 << 22, advice) != 0)
                _exit(5);
    });
    ASSERT_TRUE(WIFEXITED(wstatus)) << strsignal(WTERMSIG(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// The 32-bit entry on x86-64 has other call numbers: the filter must not
// read them as its own, and ends the whole process.
TEST(Sandbox, KillsACallThroughAnotherArchitecture)
{
#if defined(__x86_64__)
    constexpr long i386_getpid = 20;
    long pid = -1;
    __asm__ volatile("int $0x80" : "=a"(pid) : "a"(i386_getpid) : "memory");
    if (pid != getpid())
        GTEST_SKIP() << "this kernel runs no 32-bit calls";
    int wstatus = status_in_sandbox([] {
        long result = -1;
        __asm__ volatile("int $0x80" : "=a"(result) : "a"(i386_getpid) : "memory");
        _exit(result > 0 ? 1 : 2);
    });
    expect_killed_by(wstatus, SIGSYS, "an i386 call");
#else
    GTEST_SKIP() << "only x86-64 has a second entry here";
#endif
}

// A lower limit the user set stays: the sandbox only ever lowers.
TEST(Sandbox, KeepsALowerCpuLimitOfTheUser)
{
    pid_t child = fork();
    if (child == 0) {
        rlimit one_second{1, 30};
        setrlimit(RLIMIT_CPU, &one_second);
        enter_sandbox_in_child(20);
        spin();
    }
    // Judged by the child's own CPU time, which a busy machine does not
    // hand out by the clock: past this, the limit was raised to the
    // sandbox's own 20 s.
    constexpr long long raised_after_ns = 5'000'000'000LL;
    clockid_t child_clock{};
    ASSERT_EQ(clock_getcpuclockid(child, &child_clock), 0);
    int wstatus = 0;
    long long used_ns = 0;
    while (waitpid(child, &wstatus, WNOHANG) == 0) {
        timespec used{};
        if (clock_gettime(child_clock, &used) == 0)
            used_ns = static_cast<long long>(used.tv_sec) * 1'000'000'000LL + used.tv_nsec;
        if (used_ns > raised_after_ns) {
            kill(child, SIGKILL);
            waitpid(child, &wstatus, 0);
            FAIL() << "still running after " << used_ns / 1'000'000 << " ms of its CPU time: the "
                   << "user's 1 s limit was raised";
        }
        usleep(10000);
    }
    expect_killed_by(wstatus, SIGXCPU, "a busy loop under the user's limit");
}

// `ulimit -t` sets the hard limit as low as the soft one, and a caller may
// ignore or block SIGXCPU: the sandbox still ends a decoder at its CPU limit
// with SIGXCPU, which says why, and not with the kernel's SIGKILL at the
// hard limit, which does not.
TEST(Sandbox, EndsAtTheCpuLimitWithSigxcpuWhateverTheCaller)
{
    struct Caller {
        const char *what;
        rlimit limit;
        bool ignores, blocks;
    };
    const Caller callers[] = {
        {"a hard limit as low as the soft one", {2, 2}, false, false},
        {"SIGXCPU ignored", {2, 3}, true, false},
        {"SIGXCPU blocked", {2, 3}, false, true},
    };
    for (const Caller &caller : callers) {
        pid_t child = fork();
        if (child == 0) {
            if (setrlimit(RLIMIT_CPU, &caller.limit) != 0)
                _exit(101);
            if (caller.ignores)
                signal(SIGXCPU, SIG_IGN);
            sigset_t cpu_signal;
            sigemptyset(&cpu_signal);
            sigaddset(&cpu_signal, SIGXCPU);
            if (caller.blocks)
                sigprocmask(SIG_BLOCK, &cpu_signal, nullptr);
            enter_sandbox_in_child(20);
            spin();
        }
        int wstatus = 0;
        waitpid(child, &wstatus, 0);
        expect_killed_by(wstatus, SIGXCPU, caller.what);
    }
}

TEST(Sandbox, AbortStillEndsWithSigabrt)
{
    expect_killed_by(status_in_sandbox([] { abort(); }), SIGABRT, "abort");
}

TEST(Sandbox, StopsADecoderThatSpins)
{
    int wstatus = status_in_sandbox(spin, 1);
    expect_killed_by(wstatus, SIGXCPU, "a busy loop");
}

}  // namespace
