// SPDX-License-Identifier: Zlib
// The decoder's seccomp filter on every release architecture: its table
// walked through libseccomp's own call tables for each, and, on the
// machine the tests run on, every way of asking for executable memory
// tried from inside the sandbox.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>
#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "decode/child/codec_warm_up.h"
#include "decode/child/filter_rules.h"
#include "decode/child/sandbox.h"
#include "support/run_tool.h"

namespace {

struct architecture {
    const char *name;
    uint32_t token;
};

// Debian's release architectures (armel and armhf share libseccomp's
// ARM), as libseccomp names them.
const architecture release_architectures[] = {
    {"amd64", SCMP_ARCH_X86_64}, {"arm64", SCMP_ARCH_AARCH64},     {"armel/armhf", SCMP_ARCH_ARM},
    {"i386", SCMP_ARCH_X86},     {"ppc64el", SCMP_ARCH_PPC64LE},   {"s390x", SCMP_ARCH_S390X},
    {"mips64el", SCMP_ARCH_MIPSEL64},
#ifdef SCMP_ARCH_RISCV64
    {"riscv64", SCMP_ARCH_RISCV64},
#endif
};

// Where the call named mmap is the old one, whose one argument points to
// a block of the six.
const std::set<uint32_t> old_mmap_architectures = {SCMP_ARCH_X86, SCMP_ARCH_S390X};

const filter_job needed_jobs[] = {
    filter_job::reading,       filter_job::seeking,      filter_job::closing,
    filter_job::file_status,   filter_job::memory,       filter_job::memory_advice,
    filter_job::futex,         filter_job::clocks,       filter_job::scheduling,
    filter_job::machine_size,  filter_job::writing,      filter_job::signal_return,
    filter_job::aborting,      filter_job::ending,
};

// The calls glibc 2.36 and 2.41 make on 32-bit architectures for large
// files and 64-bit time, in place of the 64-bit architectures' own.
const char *const wide_calls_of_32_bit[] = {"_llseek", "fstat64", "mmap2", "clock_gettime64",
                                            "futex_time64"};
// Stats that may name a path, which the filter cannot see.
const char *const stats_by_path[] = {"newfstatat", "fstatat64", "statx"};

// Calls that can make memory executable: allowed only with the protection
// checked, and these only where the protection is an argument of its own.
const char *const checked_memory_calls[] = {"mmap", "mmap2", "mprotect"};
// Allowed never: each can map or remap executable code, or reach another
// process's memory.
const char *const forbidden_memory_calls[] = {"pkey_mprotect", "remap_file_pages", "shmat", "ipc",
                                              "process_vm_writev"};

// Every call that sleeps with a timeout, or arms a timer that would end
// an untimed wait, under every name it has on some architecture: none may
// be allowed, save futex and futex_time64 with their timeout checked.
const char *const timed_sleeps[] = {
    "nanosleep",       "clock_nanosleep", "clock_nanosleep_time64", "poll",
    "ppoll",           "ppoll_time64",    "select",                 "_newselect",
    "pselect6",        "pselect6_time64", "epoll_wait",             "epoll_pwait",
    "epoll_pwait2",    "futex_waitv",     "rt_sigtimedwait",        "rt_sigtimedwait_time64",
    "semtimedop",      "semtimedop_time64", "mq_timedreceive",      "mq_timedreceive_time64",
    "io_getevents",    "io_pgetevents",   "io_pgetevents_time64",   "recvmmsg",
    "recvmmsg_time64", "alarm",           "setitimer",              "timer_create",
    "timer_settime",   "timer_settime64", "timerfd_create",         "pause",
    "sigsuspend",      "rt_sigsuspend",
};
const char *const futex_calls[] = {"futex", "futex_time64"};

bool known(const architecture &arch)
{
    return seccomp_syscall_resolve_name_arch(arch.token, "read") >= 0;
}

bool allowed(const resolved_rule &rule)
{
    return rule.call >= 0 && rule.check != rule_check::refused;
}

std::vector<resolved_rule> rules_for(const architecture &arch)
{
    std::vector<resolved_rule> rules;
    for (const filter_rule &rule : filter_rules)
        rules.push_back(resolve_rule(arch.token, rule));
    return rules;
}

int call_number(const architecture &arch, const char *name)
{
    return seccomp_syscall_resolve_name_arch(arch.token, name);
}

TEST(FilterTable, GivesEveryJobOfTheDecoderACallOnEveryArchitecture)
{
    int walked = 0;
    for (const architecture &arch : release_architectures) {
        if (!known(arch))
            continue;
        walked++;
        for (filter_job job : needed_jobs) {
            int calls = 0;
            for (size_t i = 0; i < std::size(filter_rules); i++)
                if (filter_rules[i].job == job &&
                    allowed(resolve_rule(arch.token, filter_rules[i])))
                    calls++;
            EXPECT_GT(calls, 0) << arch.name << ": no call for job " << static_cast<int>(job);
        }
        // Memory comes from mmap or mmap2, or, where neither can be
        // checked, from brk alone.
        bool maps = false;
        for (const char *name : {"mmap", "mmap2"})
            for (const filter_rule &rule : filter_rules)
                if (strcmp(rule.name, name) == 0 && allowed(resolve_rule(arch.token, rule)))
                    maps = true;
        EXPECT_TRUE(maps || old_mmap_architectures.count(arch.token) > 0)
            << arch.name << ": no mmap and no reason to do without";
    }
    if (walked == 0)
        GTEST_SKIP() << "the installed libseccomp knows none of the release architectures";
}

TEST(FilterTable, AllowsTheWideCallsOf32BitArchitecturesAndRefusesStatsByPath)
{
    for (const architecture &arch : release_architectures) {
        if (!known(arch))
            continue;
        std::vector<resolved_rule> rules = rules_for(arch);
        auto rule_of = [&](int call) -> const resolved_rule * {
            for (const resolved_rule &rule : rules)
                if (rule.call == call)
                    return &rule;
            return nullptr;
        };
        for (const char *name : wide_calls_of_32_bit) {
            int call = call_number(arch, name);
            if (call < 0)
                continue;  // the architecture has no such call
            const resolved_rule *rule = rule_of(call);
            EXPECT_TRUE(rule != nullptr && allowed(*rule)) << arch.name << ": " << name;
        }
        for (const char *name : stats_by_path) {
            int call = call_number(arch, name);
            if (call < 0)
                continue;
            const resolved_rule *rule = rule_of(call);
            ASSERT_NE(rule, nullptr) << arch.name << ": " << name << " would kill";
            EXPECT_EQ(rule->check, rule_check::refused) << arch.name << ": " << name;
            EXPECT_EQ(rule->refusal, EACCES) << arch.name << ": " << name;
        }
    }
}

TEST(FilterTable, LetsNoCallSleepWithATimeoutOnAnyArchitecture)
{
    int walked = 0;
    for (const architecture &arch : release_architectures) {
        if (!known(arch))
            continue;
        walked++;
        // By number, so that a second name for the same call is caught too.
        std::set<int> sleeps, futexes;
        for (const char *name : timed_sleeps)
            if (int call = call_number(arch, name); call >= 0)
                sleeps.insert(call);
        for (const char *name : futex_calls)
            if (int call = call_number(arch, name); call >= 0)
                futexes.insert(call);
        EXPECT_FALSE(futexes.empty()) << arch.name << ": no futex call at all";
        std::set<int> futexes_in_the_table;
        for (const resolved_rule &rule : rules_for(arch)) {
            if (rule.call < 0)
                continue;
            EXPECT_EQ(sleeps.count(rule.call), 0u) << arch.name << ": call " << rule.call;
            if (futexes.count(rule.call) > 0) {
                futexes_in_the_table.insert(rule.call);
                EXPECT_EQ(rule.check, rule_check::untimed_futex)
                    << arch.name << ": call " << rule.call;
            }
        }
        EXPECT_EQ(futexes_in_the_table, futexes) << arch.name << ": a futex call left out";
    }
    if (walked == 0)
        GTEST_SKIP() << "the installed libseccomp knows none of the release architectures";
}

TEST(FilterTable, AllowsNoExecutableMemoryUncheckedOnAnyArchitecture)
{
    for (const architecture &arch : release_architectures) {
        if (!known(arch))
            continue;
        // The call named mmap takes a block of arguments exactly where the
        // old one is expected, and is refused there, checked elsewhere.
        rule_check mmap_check = old_mmap_architectures.count(arch.token) > 0 ? rule_check::refused
                                                                             : rule_check::no_exec;
        for (const filter_rule &rule : filter_rules) {
            if (strcmp(rule.name, "mmap") == 0) {
                EXPECT_EQ(resolve_rule(arch.token, rule).check, mmap_check) << arch.name;
            }
        }
        // By number, so that a second name for the same call is caught too.
        std::set<int> checked, forbidden;
        for (const char *name : checked_memory_calls)
            if (int call = call_number(arch, name); call >= 0)
                checked.insert(call);
        for (const char *name : forbidden_memory_calls)
            if (int call = call_number(arch, name); call >= 0)
                forbidden.insert(call);
        int old_mmap = call_number(arch, "mmap");
        if (old_mmap_architectures.count(arch.token) > 0) {
            checked.erase(old_mmap);
            forbidden.insert(old_mmap);
        }
        for (const resolved_rule &rule : rules_for(arch)) {
            if (!allowed(rule))
                continue;
            EXPECT_EQ(forbidden.count(rule.call), 0u) << arch.name << ": call " << rule.call;
            if (checked.count(rule.call) > 0) {
                EXPECT_EQ(rule.check, rule_check::no_exec) << arch.name << ": call " << rule.call;
            }
        }
        if (old_mmap_architectures.count(arch.token) > 0) {
            for (const resolved_rule &rule : rules_for(arch))
                if (rule.call == old_mmap) {
                    EXPECT_EQ(rule.check, rule_check::refused) << arch.name;
                    EXPECT_EQ(rule.refusal, ENOMEM) << arch.name;
                }
        }
    }
}

// Runs action in a child inside the sandbox; returns its wait status.
int status_in_sandbox(const std::function<void()> &action,
                      const std::function<void()> &before = [] {})
{
    pid_t child = fork();
    if (child == 0) {
        int null_out = open("/dev/null", O_WRONLY);
        dup2(null_out, sandbox_error_fd);
        dup2(null_out, sandbox_results_fd);
        before();
        if (failed(enter_sandbox(60)))
            _exit(100);
        action();
        _exit(0);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    return wstatus;
}

constexpr int mapped = 1;         // the child's status when it got executable memory
constexpr int refused_wrong = 2;  // refused, but not with the errno the filter gives
constexpr size_t page = 4096;

// Ends the child with mapped if the call handed back memory, and 0 if it
// was refused with ENOMEM.
[[noreturn]] void judge(long result)
{
    if (result != -1)
        _exit(mapped);
    _exit(errno == ENOMEM ? 0 : refused_wrong);
}

enum class outcome { killed, refused };

struct exec_attempt {
    const char *what;
    outcome expected;
    std::function<void()> action;
};

std::vector<exec_attempt> exec_attempts(int picture_fd)
{
    std::vector<exec_attempt> attempts;
#if defined(__i386__) || defined(__s390x__)
    // The old mmap: one pointer to the six arguments, which the filter
    // cannot read, so it refuses the call whatever it asks.
    attempts.push_back({"the old mmap, executable", outcome::refused, [] {
                            unsigned long block[6] = {0, page, PROT_READ | PROT_WRITE | PROT_EXEC,
                                                      MAP_PRIVATE | MAP_ANONYMOUS,
                                                      static_cast<unsigned long>(-1), 0};
                            judge(syscall(SYS_mmap, block));
                        }});
    attempts.push_back({"the old mmap of the picture, executable", outcome::refused, [picture_fd] {
                            unsigned long block[6] = {0, page, PROT_READ | PROT_EXEC, MAP_PRIVATE,
                                                      static_cast<unsigned long>(picture_fd), 0};
                            judge(syscall(SYS_mmap, block));
                        }});
#elif defined(SYS_mmap)
    attempts.push_back({"mmap, executable", outcome::killed, [] {
                            judge(syscall(SYS_mmap, nullptr, page, PROT_READ | PROT_EXEC,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
                        }});
    attempts.push_back({"mmap of the picture, executable", outcome::killed, [picture_fd] {
                            judge(syscall(SYS_mmap, nullptr, page, PROT_READ | PROT_EXEC,
                                          MAP_PRIVATE, picture_fd, 0));
                        }});
#endif
#ifdef SYS_mmap2
    attempts.push_back({"mmap2, executable", outcome::killed, [] {
                            judge(syscall(SYS_mmap2, nullptr, page,
                                          PROT_READ | PROT_WRITE | PROT_EXEC,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
                        }});
    attempts.push_back({"mmap2 of the picture, executable", outcome::killed, [picture_fd] {
                            judge(syscall(SYS_mmap2, nullptr, page, PROT_READ | PROT_EXEC,
                                          MAP_PRIVATE, picture_fd, 0));
                        }});
#endif
    attempts.push_back({"mprotect to executable", outcome::killed, [] {
                            void *memory = malloc(2 * page);
                            uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + page - 1) &
                                              ~static_cast<uintptr_t>(page - 1);
                            if (syscall(SYS_mprotect, start, page, PROT_READ | PROT_EXEC) == 0)
                                _exit(mapped);
                            _exit(refused_wrong);
                        }});
#ifdef SYS_pkey_mprotect
    attempts.push_back({"pkey_mprotect to executable", outcome::killed, [] {
                            void *memory = malloc(2 * page);
                            uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + page - 1) &
                                              ~static_cast<uintptr_t>(page - 1);
                            if (syscall(SYS_pkey_mprotect, start, page, PROT_READ | PROT_EXEC,
                                        -1) == 0)
                                _exit(mapped);
                            _exit(refused_wrong);
                        }});
#endif
#ifdef SYS_remap_file_pages
    attempts.push_back({"remap_file_pages", outcome::killed, [] {
                            syscall(SYS_remap_file_pages, nullptr, page, 0, 0, 0);
                            _exit(refused_wrong);
                        }});
#endif
    return attempts;
}

TEST(Sandbox, NeverMapsExecutableMemory)
{
    temp_dir dir;
    write_file(dir.file("picture"), std::string(page, '\xc3'));  // x86's ret, over and over
    int picture_fd = open(dir.file("picture").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(picture_fd, 0) << strerror(errno);
    std::vector<exec_attempt> attempts = exec_attempts(picture_fd);
    ASSERT_FALSE(attempts.empty());
    for (const exec_attempt &attempt : attempts) {
        int wstatus = status_in_sandbox(attempt.action);
        ASSERT_FALSE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == mapped)
            << attempt.what << ": handed back executable memory";
        if (attempt.expected == outcome::killed) {
            ASSERT_TRUE(WIFSIGNALED(wstatus)) << attempt.what << ": exited with "
                                              << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
            EXPECT_EQ(WTERMSIG(wstatus), SIGSYS)
                << attempt.what << ": " << strsignal(WTERMSIG(wstatus));
        } else {
            ASSERT_TRUE(WIFEXITED(wstatus)) << attempt.what << ": " << strsignal(WTERMSIG(wstatus));
            EXPECT_EQ(WEXITSTATUS(wstatus), 0) << attempt.what << ": not refused with ENOMEM";
        }
    }
    close(picture_fd);
}

// The old mmap of i386 through x86-64's 32-bit entry: the filter kills
// every call made there, before the kernel reads the block.
TEST(Sandbox, KillsTheOldMmapThroughThe32BitEntry)
{
#if defined(__x86_64__)
    constexpr long i386_getpid = 20;
    constexpr long i386_old_mmap = 90;
    long pid = -1;
    __asm__ volatile("int $0x80" : "=a"(pid) : "a"(i386_getpid) : "memory");
    if (pid != getpid())
        GTEST_SKIP() << "this kernel runs no 32-bit calls";
    // The block where a 32-bit pointer reaches it.
    void *low = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                     -1, 0);
    ASSERT_NE(low, MAP_FAILED) << strerror(errno);
    uint32_t *block = static_cast<uint32_t *>(low);
    const uint32_t arguments[6] = {0, page, PROT_READ | PROT_WRITE | PROT_EXEC,
                                   MAP_PRIVATE | MAP_ANONYMOUS, 0xffffffffu, 0};
    memcpy(block, arguments, sizeof arguments);
    int wstatus = status_in_sandbox([block] {
        long result = -1;
        __asm__ volatile("int $0x80"
                         : "=a"(result)
                         : "a"(i386_old_mmap),
                           "b"(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)))
                         : "memory");
        _exit(result >= 0 || result < -4095 ? mapped : refused_wrong);
    });
    munmap(low, page);
    ASSERT_TRUE(WIFSIGNALED(wstatus))
        << "exited with " << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
    EXPECT_EQ(WTERMSIG(wstatus), SIGSYS) << strsignal(WTERMSIG(wstatus));
#else
    GTEST_SKIP() << "only x86-64 has a 32-bit entry of another architecture";
#endif
}

// Where mmap is refused (i386 and s390x), every allocation of the decoder
// libraries comes from brk: played here on any architecture, by a filter
// under the sandbox's that refuses mmap and mmap2 as the sandbox does
// there.
void refuse_mmap()
{
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    for (const char *name : {"mmap", "mmap2"}) {
        int call = seccomp_syscall_resolve_name(name);
        if (call >= 0)
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOMEM), call, 0);
    }
    if (filter == nullptr || seccomp_load(filter) != 0)
        _exit(101);
    seccomp_release(filter);
}

TEST(Sandbox, DecodesWithBrkAloneWhereMmapIsRefused)
{
#ifdef TINTWALK_SANITIZED
    GTEST_SKIP() << "AddressSanitizer's allocator takes all its memory by mmap, never by brk";
#endif
    // A big picture: 48 MiB of pixels, twice over once converted.
    constexpr int big_side = 4096;
    temp_dir dir;
    SDL_Surface *big = SDL_CreateRGBSurface(SDL_SWSURFACE, big_side, big_side, 24, 0, 0, 0, 0);
    ASSERT_NE(big, nullptr) << SDL_GetError();
    ASSERT_EQ(SDL_SaveBMP(big, dir.file("big.bmp").c_str()), 0) << SDL_GetError();
    SDL_FreeSurface(big);
    // Each well past the allocator's threshold for mmap.
    const std::string pictures[] = {fixture_path("large.png"), fixture_path("photo.jpg"),
                                    fixture_path("rgb24.tif"), fixture_path("photo.webp"),
                                    dir.file("big.bmp")};
    for (const std::string &path : pictures) {
        const std::string &name = path;
        SDL_RWops *file = nullptr;
        int wstatus = status_in_sandbox(
            [&file] {
                if (mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                         0) != MAP_FAILED)
                    _exit(3);  // mmap was not refused: nothing is shown
                void *block = malloc(64 << 20);
                if (block == nullptr)
                    _exit(4);
                memset(block, 1, 64 << 20);
                free(block);
                SDL_Surface *picture = IMG_Load_RW(file, 1);
                if (picture == nullptr)
                    _exit(5);
                SDL_Surface *copy = SDL_ConvertSurface(picture, picture->format, SDL_SWSURFACE);
                _exit(copy != nullptr && copy->w == picture->w && copy->h == picture->h ? 0 : 6);
            },
            [&file, &path] {
                // As the decoder child does: libjpeg-turbo reads
                // /proc/cpuinfo on its first use on ARM.
                warm_up_codecs();
                refuse_mmap();
                file = SDL_RWFromFile(path.c_str(), "rb");
            });
        ASSERT_TRUE(WIFEXITED(wstatus)) << name << ": " << strsignal(WTERMSIG(wstatus));
        EXPECT_EQ(WEXITSTATUS(wstatus), 0) << name;
    }
}

}  // namespace
