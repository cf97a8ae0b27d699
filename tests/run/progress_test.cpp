// SPDX-License-Identifier: Zlib
// The bound on a decoder is a bound on progress: a decoder that works is
// waited for however slowly a busy machine lets it work, and however long
// its job is stopped; one that spins ends at its CPU limit, as the kernel
// ends it; the run never waits on its own standard error; and what the
// caller ignored or blocked stays so in the decoder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/expect_faded.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/watch_processes.h"

namespace {

#ifndef TINTWALK_DECODE_CPU_SECONDS
#error "the build sets TINTWALK_DECODE_CPU_SECONDS"
#endif
constexpr int cpu_seconds = TINTWALK_DECODE_CPU_SECONDS;
// How long the run waits on a decoder that makes no progress, in the test
// builds.
constexpr int stall_seconds = cpu_seconds < 30 ? cpu_seconds : 30;
// Busy processes sharing the decoder's CPU: it gets a quarter of it, so
// that a spinning decoder takes four times its CPU limit to reach it.
constexpr int busy_processes = 3;
// A run still going after this long is hung: far past what any of these
// runs needs, even on a loaded machine.
constexpr int hung_after_seconds = 600;
// A run that waits on its standard error waits for ever; one that does not
// is done in seconds.
constexpr int unread_error_seconds = 120;
// A decoder that works this long on the CPU and then decodes: longer on a
// shared CPU than twice the CPU limit in wall time, well within the limit.
constexpr int long_work_ms = cpu_seconds * 1000 * 3 / 5;
constexpr int short_work_ms = 1000;

const std::string settings = "back_color: 255\nfade: 10\noutput fade_w10_pic.";
const std::string spun = "IMG_Load: decoding stopped: CPU time limit exceeded\n";

// Processes that spin on one CPU, each in a session of its own so that the
// scheduler's automatic groups, one per session, do not fold them into one
// share. Killed and reaped when the test ends, or when the test dies.
struct busy_cpu {
    explicit busy_cpu(int cpu, int count)
    {
        for (int i = 0; i < count; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                setsid();
                cpu_set_t only;
                CPU_ZERO(&only);
                CPU_SET(cpu, &only);
                sched_setaffinity(0, sizeof only, &only);
                // A loop without side effects may be compiled away.
                volatile unsigned long spins = 0;
                for (;;)
                    spins = spins + 1;
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~busy_cpu()
    {
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        for (pid_t pid : pids)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    busy_cpu(const busy_cpu &) = delete;
    busy_cpu &operator=(const busy_cpu &) = delete;
    std::vector<pid_t> pids;
};

// The last CPU this test may run on.
// One of the CPUs this process may use, picked by its process id: CTest
// runs these tests side by side, each in a process of its own, and tests
// that all loaded the same CPU would slow each other down many times over.
int shared_cpu()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    int count = CPU_COUNT(&allowed);
    if (count == 0)
        return -1;
    int wanted = static_cast<int>(getpid() % count);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed) && wanted-- == 0)
            return cpu;
    return -1;
}

// Starts the tool pinned to cpu, by pinning this process while it forks.
running_tool start_pinned(int cpu, const std::vector<std::string> &args,
                          const tool_options &options)
{
    cpu_set_t saved, only;
    sched_getaffinity(0, sizeof saved, &saved);
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    sched_setaffinity(0, sizeof only, &only);
    running_tool tool = start_tool(args, options);
    sched_setaffinity(0, sizeof saved, &saved);
    return tool;
}

tool_options with_role(const temp_dir &dir, const std::string &role, const std::string &says)
{
    tool_options options = in_dir(dir.path);
    options.env = {{"LD_PRELOAD", std::string(TINTWALK_LYING_CHILD)},
                   {"TINTWALK_TEST_CHILD", role},
                   {"TINTWALK_TEST_CHILD_SAYS", says}};
    return options;
}

tool_options working_decoder(const temp_dir &dir, int work_ms)
{
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    return with_role(dir, "works", std::to_string(work_ms));
}

void expect_success(const tool_result &result, const temp_dir &dir)
{
    ASSERT_FALSE(result.timed_out) << "still running after " << hung_after_seconds << " s";
    ASSERT_EQ(result.signal, 0) << "killed by " << strsignal(result.signal) << ": " << result.out;
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, settings + "bmp");
    ASSERT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
    expect_faded_picture(dir.file("pic.png"), true, 10, dir.file("fade_w10_pic.bmp"));
}

void expect_spun(const tool_result &result, const temp_dir &dir)
{
    ASSERT_FALSE(result.timed_out) << "still running after " << hung_after_seconds << " s";
    ASSERT_EQ(result.signal, 0) << "killed by " << strsignal(result.signal) << ": " << result.out;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, settings + "bmp" + spun);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"pic.gif"}) << "nothing written";
}

TEST(BusyCpu, SpinningDecoderEndsAtItsCpuLimit)
{
    int cpu = shared_cpu();
    ASSERT_GE(cpu, 0);
    temp_dir dir;
    copy_file(fixture_path("hostile/truncated-spins.gif"), dir.file("pic.gif"));
    busy_cpu busy(cpu, busy_processes);
    running_tool tool = start_pinned(cpu, {"pic.gif", "-w", "10"}, in_dir(dir.path));
    expect_spun(finish_tool_within(&tool, hung_after_seconds), dir);
}

TEST(BusyCpu, WorkingDecoderIsWaitedFor)
{
    int cpu = shared_cpu();
    ASSERT_GE(cpu, 0);
    temp_dir dir;
    tool_options options = working_decoder(dir, long_work_ms);
    busy_cpu busy(cpu, busy_processes);
    running_tool tool = start_pinned(cpu, {"pic.png", "-w", "10"}, options);
    expect_success(finish_tool_within(&tool, hung_after_seconds), dir);
}

// The run's own children's CPU time, its decoder's among them once it has
// been reaped, in milliseconds.
long long children_cpu_ms()
{
    rusage used{};
    getrusage(RUSAGE_CHILDREN, &used);
    return (static_cast<long long>(used.ru_utime.tv_sec) + used.ru_stime.tv_sec) * 1000 +
           (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000;
}

// A JPEG's start and then fill bytes, which SDL_image's signature test of
// JPEG walks one by one to the end of the file: nothing of the picture may
// be read before the CPU limit is in place, or this keeps the decoder
// outside it for as long as the file goes on.
const std::string jpeg_start = "\xff\xd8";
constexpr size_t fill_file_bytes = 64 << 20;
// What the run and its decoder may use on top of the decoder's CPU limit:
// the hard limit's second, the run's own work, and the decoder's setting up.
constexpr long long cpu_allowance_ms = 2000;

TEST(PictureReadInsideTheLimit, AFileOfEndlessFillEndsAtTheCpuLimit)
{
    temp_dir dir;
    write_file(dir.file("pic.jpg"), jpeg_start + std::string(fill_file_bytes, '\xff'));
    long long before = children_cpu_ms();
    running_tool tool = start_tool({"pic.jpg", "-w", "10"}, in_dir(dir.path));
    tool_result result = finish_tool_within(&tool, hung_after_seconds);
    long long used = children_cpu_ms() - before;
    ASSERT_FALSE(result.timed_out) << "still running after " << hung_after_seconds << " s";
    EXPECT_EQ(result.out, settings + "bmp" + spun);
    EXPECT_LE(used, cpu_seconds * 1000LL + cpu_allowance_ms) << "CPU time of the run";
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"pic.jpg"}) << "nothing written";
}

// The same fill for ever, through a FIFO: read before the limit, it would
// keep the decoder going for ever. Read under it, SDL_image turns it down
// at once, as a stream it cannot seek in.
TEST(PictureReadInsideTheLimit, AFifoOfFillForEverEndsWithinTheCpuLimit)
{
    temp_dir dir;
    std::string fifo = dir.file("pic.jpg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    static char fill[64 * 1024];
    memset(fill, 0xff, sizeof fill);
    pid_t writer = fork();
    ASSERT_GE(writer, 0) << strerror(errno);
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0 || write(fd, jpeg_start.data(), jpeg_start.size()) < 0)
            _exit(1);
        // Until the reader has gone: then SIGPIPE ends it.
        for (;;)
            if (write(fd, fill, sizeof fill) < 0)
                _exit(0);
    }
    long long before = children_cpu_ms();
    running_tool tool = start_tool({"pic.jpg", "-w", "10"}, in_dir(dir.path));
    tool_result result = finish_tool_within(&tool, hung_after_seconds);
    long long used = children_cpu_ms() - before;
    kill(writer, SIGKILL);
    while (waitpid(writer, nullptr, 0) < 0 && errno == EINTR) {
    }
    ASSERT_FALSE(result.timed_out) << "still running after " << hung_after_seconds << " s";
    EXPECT_EQ(result.out, settings + "bmp" + "IMG_Load: Can't seek in this data source\n");
    EXPECT_LE(used, cpu_seconds * 1000LL + cpu_allowance_ms) << "CPU time of the run";
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"pic.jpg"}) << "nothing written";
}

// The FUSE file system that never answers a read (support/held_mount.cpp),
// mounted for one test and gone with it: the daemon killed, which ends
// every read it held, and the mount detached.
constexpr int held_notice_fd = 3;
constexpr char mounted_notice = 'm';
constexpr char read_notice = 'r';

struct held_mount {
    explicit held_mount(const temp_dir &dir) : point(dir.file("mnt"))
    {
        if (std::string(TINTWALK_HELD_MOUNT).empty()) {
            why_not = "built without libfuse3-dev";
            return;
        }
        int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) {
            why_not = std::string("no FUSE here: /dev/fuse: ") + strerror(errno);
            return;
        }
        close(fuse);
        if (mkdir(point.c_str(), 0700) != 0 || pipe2(notices, O_CLOEXEC) != 0) {
            why_not = std::string("no mount point: ") + strerror(errno);
            return;
        }
        std::string errors = dir.file("mount.err");
        std::string notice_setting = "TINTWALK_HELD_MOUNT_FD=" + std::to_string(held_notice_fd);
        char *argv[] = {const_cast<char *>(TINTWALK_HELD_MOUNT), const_cast<char *>("-f"),
                        const_cast<char *>(point.c_str()), nullptr};
        char *envp[] = {const_cast<char *>(notice_setting.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, notices[1], held_notice_fd);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = posix_spawn(&daemon, TINTWALK_HELD_MOUNT, &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        close(notices[1]);
        notices[1] = -1;
        if (rc != 0) {
            daemon = -1;
            why_not = std::string("held_mount did not start: ") + strerror(rc);
            return;
        }
        if (!wait_for(mounted_notice)) {
            // Mounting needs what a container or a chroot may not give.
            reap_daemon();
            why_not = "no FUSE mount here: " + read_file(errors);
        }
    }
    ~held_mount()
    {
        reap_daemon();
        if (umount2(point.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
            // A mount made through fusermount3, by a user who is not root.
            pid_t helper = -1;
            char *argv[] = {const_cast<char *>("fusermount3"), const_cast<char *>("-u"),
                            const_cast<char *>("-z"), const_cast<char *>(point.c_str()), nullptr};
            if (posix_spawnp(&helper, "fusermount3", nullptr, nullptr, argv, environ) == 0)
                while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
                }
        }
        if (notices[0] >= 0)
            close(notices[0]);
    }
    held_mount(const held_mount &) = delete;
    held_mount &operator=(const held_mount &) = delete;

    // Waits for the daemon's notice, for at most a step's time.
    bool wait_for(char notice)
    {
        pollfd ready{notices[0], POLLIN, 0};
        while (poll(&ready, 1, step_timeout_ms) > 0) {
            char got = 0;
            if (read(notices[0], &got, 1) != 1)
                return false;
            if (got == notice)
                return true;
        }
        return false;
    }
    void reap_daemon()
    {
        if (daemon <= 0)
            return;
        kill(daemon, SIGKILL);
        while (waitpid(daemon, nullptr, 0) < 0 && errno == EINTR) {
        }
        daemon = -1;
    }

    std::string point;
    std::string why_not;  // empty once mounted
    pid_t daemon = -1;
    int notices[2] = {-1, -1};
};

const std::string held_settings = "back_color: 255\nfade: 10\noutput fade_w10_mnt/pic.bmp";

// The stall bound kills a decoder whose read the mount never answers; the
// killed decoder goes on waiting in the kernel, and the run waits for it
// only a moment before it says so and ends.
TEST(HungMount, EndsTheRunAtTheBound)
{
    temp_dir dir;
    held_mount mount(dir);
    if (!mount.why_not.empty())
        GTEST_SKIP() << mount.why_not;
    ASSERT_TRUE(become_subreaper()) << strerror(errno);
    running_tool tool = start_tool({"mnt/pic.png", "-w", "10"}, in_dir(dir.path));
    bool read_held = mount.wait_for(read_notice);
    tool_result result = finish_tool_within(&tool, stall_seconds + 60);
    mount.reap_daemon();
    std::vector<std::string> strays = stray_children(stray_wait_ms);
    ASSERT_TRUE(read_held) << "the decoder's read never reached the mount: " << result.out;
    ASSERT_FALSE(result.timed_out) << "still waiting on the killed decoder: " << result.out;
    ASSERT_EQ(result.signal, 0) << "killed by " << strsignal(result.signal);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, held_settings + "IMG_Load: decoding stopped: no answer in " +
                              std::to_string(stall_seconds) + " s\n");
    EXPECT_EQ(strays, std::vector<std::string>{}) << "left running once the mount let go";
}

// The same for a signal that ends the run while the read is held.
TEST(HungMount, ASignalEndsTheRun)
{
    temp_dir dir;
    held_mount mount(dir);
    if (!mount.why_not.empty())
        GTEST_SKIP() << mount.why_not;
    ASSERT_TRUE(become_subreaper()) << strerror(errno);
    running_tool tool = start_tool({"mnt/pic.png", "-w", "10"}, in_dir(dir.path));
    bool read_held = mount.wait_for(read_notice);
    if (read_held)
        kill(tool.pid, SIGTERM);
    tool_result result = finish_tool_within(&tool, stall_seconds + 60);
    mount.reap_daemon();
    std::vector<std::string> strays = stray_children(stray_wait_ms);
    ASSERT_TRUE(read_held) << "the decoder's read never reached the mount: " << result.out;
    ASSERT_FALSE(result.timed_out) << "still waiting on the killed decoder: " << result.out;
    EXPECT_EQ(result.signal, SIGTERM) << "status " << result.status << ": " << result.out;
    EXPECT_EQ(strays, std::vector<std::string>{}) << "left running once the mount let go";
}

// Ctrl-Z while the decoder works, and fg long after: the run and its
// decoder, a job of their own, are stopped and continued together, as the
// terminal does it, for longer than the run ever waited in all. (The job's
// group has its parent, this test, in the same session: the kernel does
// not hang it up as an orphaned group with stopped processes.)
TEST(StoppedJob, GoesOnWhenContinued)
{
    constexpr int stopped_seconds = 2 * cpu_seconds + 1;
    temp_dir dir;
    tool_options options = working_decoder(dir, short_work_ms);
    options.own_process_group = true;
    running_tool tool = start_tool({"pic.png", "-w", "10"}, options);
    pid_t decoder = wait_for_sandboxed_child(&tool, step_timeout_ms);
    if (decoder > 0) {
        kill(-tool.pid, SIGSTOP);
        sleep(stopped_seconds);
        kill(-tool.pid, SIGCONT);
    }
    tool_result result = finish_tool_within(&tool, hung_after_seconds);
    ASSERT_GT(decoder, 0) << "no decoder was seen at work: " << result.out;
    expect_success(result, dir);
    static_assert(stopped_seconds > stall_seconds, "stopped for longer than the stall period");
}

// Standard error is a FIFO that is full and whose reader never reads,
// while the decoder floods its own with warnings.
TEST(StandardError, AReaderThatNeverReadsDoesNotHoldTheRun)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    std::string fifo = dir.file("stderr");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    // Held open for reading, never read; a descriptor of its own, so the
    // tool's writes still block.
    int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    static const char filler[4096] = {};
    while (write(held, filler, sizeof filler) > 0) {
    }
    tool_options options =
        with_role(dir, "flood", "libpng warning: iCCP: known incorrect sRGB profile\n");
    options.binary = "/bin/sh";
    running_tool tool = start_tool(
        {"-c", "exec \"$0\" pic.png -w 10 2>\"$1\"", tintwalk_binary(), fifo}, options);
    tool_result result = finish_tool_within(&tool, unread_error_seconds);
    close(held);
    ASSERT_FALSE(result.timed_out) << "still running after " << unread_error_seconds << " s";
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, settings + "bmp");
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png", "stderr"}));
}

// Under nohup a closing terminal's hangup reaches the whole job, the run
// and its decoder: the process group.
TEST(CallerSignals, AnIgnoredHangupEndsNeitherTheRunNorItsDecoder)
{
    temp_dir dir;
    tool_options options = working_decoder(dir, short_work_ms);
    options.ignored_signals = {SIGHUP};
    options.own_process_group = true;
    running_tool tool = start_tool({"pic.png", "-w", "10"}, options);
    pid_t decoder = wait_for_sandboxed_child(&tool, step_timeout_ms);
    if (decoder > 0)
        kill(-tool.pid, SIGHUP);
    tool_result result = finish_tool_within(&tool, hung_after_seconds);
    ASSERT_GT(decoder, 0) << "no decoder was seen at work: " << result.out;
    expect_success(result, dir);
}

// A caller that blocked SIGTERM: the run lets it wait, and so does its
// decoder.
TEST(CallerSignals, ABlockedTerminationEndsNeitherTheRunNorItsDecoder)
{
    temp_dir dir;
    tool_options options = working_decoder(dir, short_work_ms);
    sigset_t term, saved;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &saved);
    options.own_process_group = true;
    running_tool tool = start_tool({"pic.png", "-w", "10"}, options);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    pid_t decoder = wait_for_sandboxed_child(&tool, step_timeout_ms);
    if (decoder > 0)
        kill(-tool.pid, SIGTERM);
    tool_result result = finish_tool_within(&tool, hung_after_seconds);
    ASSERT_GT(decoder, 0) << "no decoder was seen at work: " << result.out;
    expect_success(result, dir);
}

// `ulimit -t 3` sets the soft and the hard limit alike: the kernel then
// kills with SIGKILL, not SIGXCPU, and that is still the CPU limit.
TEST(CallerCpuLimit, AHardLimitAsLowAsTheSoftOneIsStillTheCpuLimit)
{
    constexpr rlim_t caller_seconds = 3;
    static_assert(caller_seconds <= cpu_seconds, "below the decoder's own limit");
    temp_dir dir;
    copy_file(fixture_path("hostile/truncated-spins.gif"), dir.file("pic.gif"));
    tool_options options = in_dir(dir.path);
    options.limits = {{RLIMIT_CPU, caller_seconds, caller_seconds}, {RLIMIT_CORE, 0, 0}};
    running_tool tool = start_tool({"pic.gif", "-w", "10"}, options);
    expect_spun(finish_tool_within(&tool, hung_after_seconds), dir);
}

// A caller that ignores SIGXCPU, or blocks it: the decoder's CPU limit is
// its own, and still named.
TEST(CallerCpuLimit, AnIgnoredOrBlockedSigxcpuStillEndsTheDecoderAtItsCpuLimit)
{
    for (bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "ignored" : "blocked");
        temp_dir dir;
        copy_file(fixture_path("hostile/truncated-spins.gif"), dir.file("pic.gif"));
        tool_options options = in_dir(dir.path);
        options.limits = {{RLIMIT_CORE, 0, 0}};
        sigset_t cpu_signal, saved;
        sigemptyset(&cpu_signal);
        sigaddset(&cpu_signal, SIGXCPU);
        if (ignored)
            options.ignored_signals = {SIGXCPU};
        else
            sigprocmask(SIG_BLOCK, &cpu_signal, &saved);
        running_tool tool = start_tool({"pic.gif", "-w", "10"}, options);
        if (!ignored)
            sigprocmask(SIG_SETMASK, &saved, nullptr);
        expect_spun(finish_tool_within(&tool, hung_after_seconds), dir);
    }
}

}  // namespace
