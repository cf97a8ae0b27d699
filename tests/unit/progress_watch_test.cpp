// SPDX-License-Identifier: Zlib
// The watch on the decoder's progress, on a child that never runs, with the
// clock set by the test; and the forwarding of standard error into a pipe
// that is full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "decode/forward.h"
#include "decode/progress.h"
#include "signals/time_limits.h"

namespace {

constexpr long long start_ms = 1000000;
constexpr int looks_to_stall = decode_stall_seconds * 1000 / progress_look_ms;

// The state letter of /proc/<pid>/stat (field 3, after the name's last
// ')'), or '?' where it cannot be read.
char process_state(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?'
                                                                        : text[name_end + 2];
}

// A child that uses no CPU until it is killed. The watch must not start
// before the child has reached pause(): on a busy machine a child that is
// still on its way there uses CPU after the first look, which resets the
// stall. It says it is about to pause, and is then waited for until it
// sleeps; nothing between that word and pause() can sleep.
struct idle_child {
    idle_child()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            char word = 'p';
            if (write(ready[1], &word, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char word = 0;
        bool said = pid > 0 && read(ready[0], &word, 1) == 1;
        close(ready[0]);
        constexpr int sleep_look_ms = 5;
        constexpr int longest_wait_ms = 60 * 1000;
        for (int waited = 0; said && waited < longest_wait_ms; waited += sleep_look_ms) {
            if (process_state(pid) == 'S') {
                idle = true;
                return;
            }
            usleep(sleep_look_ms * 1000);
        }
    }
    ~idle_child()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t pid = -1;
    bool idle = false;  // in pause(), its CPU time no longer moving
};

TEST(ProgressWatch, AChildThatDoesNothingStallsAfterTheStallPeriod)
{
    idle_child child;
    ASSERT_TRUE(child.idle) << "the child never reached pause()";
    progress_watch watch = watch_progress(child.pid, 0, start_ms);
    for (int look = 1; look < looks_to_stall; look++)
        ASSERT_FALSE(has_stalled(&watch, 0, start_ms + look * progress_look_ms)) << look;
    EXPECT_TRUE(has_stalled(&watch, 0, start_ms + looks_to_stall * progress_look_ms));
}

TEST(ProgressWatch, OutputStartsTheStallPeriodAgain)
{
    idle_child child;
    ASSERT_TRUE(child.idle) << "the child never reached pause()";
    progress_watch watch = watch_progress(child.pid, 0, start_ms);
    long long now = start_ms;
    for (int look = 1; look < looks_to_stall; look++)
        ASSERT_FALSE(has_stalled(&watch, 0, now += progress_look_ms));
    ASSERT_FALSE(has_stalled(&watch, 1, now += progress_look_ms)) << "a byte arrived";
    for (int look = 1; look < looks_to_stall; look++)
        ASSERT_FALSE(has_stalled(&watch, 1, now += progress_look_ms)) << look;
    EXPECT_TRUE(has_stalled(&watch, 1, now += progress_look_ms));
}

// The run stopped for a minute (Ctrl-Z) looks once, a minute late: that
// minute is not the child's stall.
TEST(ProgressWatch, ALateLookCountsForLittle)
{
    idle_child child;
    ASSERT_TRUE(child.idle) << "the child never reached pause()";
    progress_watch watch = watch_progress(child.pid, 0, start_ms);
    long long now = start_ms + 60 * 1000;
    EXPECT_FALSE(has_stalled(&watch, 0, now));
    EXPECT_FALSE(has_stalled(&watch, 0, now += 60 * 1000));
    EXPECT_LT(watch.stalled_ms, 2000);
}

TEST(ProgressWatch, LooksComeNoOftenerThanTheirPeriod)
{
    idle_child child;
    ASSERT_TRUE(child.idle) << "the child never reached pause()";
    progress_watch watch = watch_progress(child.pid, 0, start_ms);
    for (int step = 1; step < 100; step++)
        ASSERT_FALSE(has_stalled(&watch, 0, start_ms + step % progress_look_ms));
    EXPECT_EQ(watch.stalled_ms, 0);
    EXPECT_EQ(until_next_look_ms(watch, start_ms), progress_look_ms);
    EXPECT_EQ(until_next_look_ms(watch, start_ms + progress_look_ms + 5), 0);
}

// A child that spins until it is killed.
struct busy_child {
    busy_child()
    {
        pid = fork();
        if (pid == 0) {
            for (volatile unsigned long i = 0;; i++) {
            }
        }
    }
    ~busy_child()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t pid = -1;
};

long long cpu_clock_ns(pid_t pid)
{
    clockid_t clock;
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0)
        return -1;
    return static_cast<long long>(used.tv_sec) * 1000000000LL + used.tv_nsec;
}

// Where the child's CPU-time clock cannot be read, its CPU time comes from
// /proc: a child that works is never given up on, and the time read is
// the clock's, to the kernel's tick. Between looks the test waits, by the
// child's own clock, until it has used a few ticks' worth of CPU.
TEST(ProgressWatch, WithoutTheCpuClockTheChildsTimeComesFromProc)
{
    const long long tick_ns = 1000000000LL / sysconf(_SC_CLK_TCK);
    busy_child child;
    ASSERT_GT(child.pid, 0);
    progress_watch watch = watch_progress(child.pid, 0, start_ms);
    watch.has_cpu_clock = false;
    long long now = start_ms;
    for (int look = 1; look <= looks_to_stall + 2; look++) {
        long long until = cpu_clock_ns(child.pid) + 3 * tick_ns;
        while (cpu_clock_ns(child.pid) < until)
            usleep(1000);
        ASSERT_FALSE(has_stalled(&watch, 0, now += progress_look_ms)) << look;
    }
    long long clock_ns = cpu_clock_ns(child.pid);
    EXPECT_GT(watch.cpu_time_ns, 0);
    EXPECT_LE(watch.cpu_time_ns, clock_ns + tick_ns);
}

// The user's standard error is a pipe that is full: the decoder's text is
// kept, without a wait, and taken once there is room.
TEST(ErrorForwarding, NeverWaitsOnAFullPipe)
{
    int user[2], child[2];
    ASSERT_EQ(pipe(user), 0);
    ASSERT_EQ(pipe(child), 0);
    // Filled through a descriptor of its own, so that the write end the
    // forwarding uses stays blocking, as a user's standard error is.
    std::string path = "/proc/self/fd/" + std::to_string(user[1]);
    int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0) << strerror(errno);
    static const char page[4096] = {};
    size_t filled = 0;
    for (ssize_t n; (n = write(filler, page, sizeof page)) > 0;)
        filled += static_cast<size_t>(n);
    close(filler);
    ASSERT_EQ(fcntl(user[1], F_GETFL) & O_NONBLOCK, 0);

    const std::string text = "libpng warning: \x1b[31m\n";
    ASSERT_EQ(write(child[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(child[1]);
    error_forwarding forwarding = start_forwarding(user[1]);
    // A forwarding that waited would hang here; the alarm ends the test.
    alarm(30);
    EXPECT_TRUE(forward_error_output(child[0], &forwarding));
    EXPECT_FALSE(forward_error_output(child[0], &forwarding)) << "the end of the stream";
    alarm(0);
    EXPECT_TRUE(output_waiting(forwarding));
    EXPECT_EQ(forwarding.waiting, "libpng warning: ?[31m\n");

    std::string drained(filled, '\0');
    size_t got = 0;
    while (got < filled) {
        ssize_t n = read(user[0], &drained[got], filled - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    offer_waiting_output(&forwarding);
    EXPECT_FALSE(output_waiting(forwarding));
    char passed[64] = {};
    EXPECT_EQ(read(user[0], passed, sizeof passed), 22);
    EXPECT_EQ(std::string(passed), "libpng warning: ?[31m\n");
    close(user[0]);
    close(user[1]);
    close(child[0]);
}

}  // namespace
