// SPDX-License-Identifier: Zlib
#include "decode/sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace {

// System calls a decoder makes that need no argument check: reading its
// picture (stdio reads, seeks, closes it), memory, futexes inside the C
// library, clocks, the machine's memory size, and ending.
constexpr int plain_syscalls[] = {
    SCMP_SYS(read),          SCMP_SYS(readv),         SCMP_SYS(pread64),
    SCMP_SYS(lseek),         SCMP_SYS(close),         SCMP_SYS(fstat),
    SCMP_SYS(brk),           SCMP_SYS(munmap),        SCMP_SYS(mremap),
    SCMP_SYS(madvise),       SCMP_SYS(futex),         SCMP_SYS(sched_yield),
    SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday),  SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(getpid),       SCMP_SYS(gettid),
    SCMP_SYS(exit),          SCMP_SYS(exit_group),
    // libtiff sizes its buffers by the memory the machine has.
    SCMP_SYS(sysinfo),
};

constexpr int write_syscalls[] = {SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(vmsplice)};
constexpr int writable_fds[] = {sandbox_error_fd, sandbox_results_fd};

// libseccomp's SCMP_An macros leave datum_b to be zeroed implicitly,
// which clang warns about; these spell every field.
scmp_arg_cmp argument_is(unsigned int argument, scmp_datum_t value)
{
    return scmp_arg_cmp{argument, SCMP_CMP_EQ, value, 0};
}

scmp_arg_cmp argument_lacks(unsigned int argument, scmp_datum_t bits)
{
    return scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, bits, 0};
}

// Lowers resource to soft and hard, or to the hard limit already in force
// where that is lower: an unprivileged process cannot raise it.
bool limit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit current{};
    if (getrlimit(resource, &current) != 0)
        return false;
    rlimit next{soft < current.rlim_max ? soft : current.rlim_max,
                hard < current.rlim_max ? hard : current.rlim_max};
    return setrlimit(resource, &next) == 0;
}

int add_rules(scmp_filter_ctx filter)
{
    int rc = 0;
    for (int call : plain_syscalls)
        if ((rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0)) != 0)
            return rc;
    for (int call : write_syscalls)
        for (int fd : writable_fds)
            if ((rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, argument_is(0, static_cast<scmp_datum_t>(fd)))) != 0)
                return rc;
    // Memory, but never executable memory: a decoder has no code to load.
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
        if ((rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                                   argument_lacks(2, PROT_EXEC))) != 0)
            return rc;
    // The C library's fstat of the open picture, and nothing by path.
    if ((rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                               argument_is(3, AT_EMPTY_PATH))) != 0)
        return rc;
    // abort() raises SIGABRT at its own thread: signals to itself only.
    if ((rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                               argument_is(0, static_cast<scmp_datum_t>(getpid())))) != 0)
        return rc;
#ifdef TINTWALK_SANITIZED
    // The sanitizer build only: before a report the runtimes ask whether
    // standard error is a terminal, and they look at the signal stack as
    // the process ends. The report's headline then reaches standard error;
    // its stack trace needs /proc/self/maps, which stays closed, so the
    // child ends there with SIGSYS.
    if ((rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 2,
                               argument_is(0, sandbox_error_fd), argument_is(1, TCGETS))) != 0)
        return rc;
    if ((rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(sigaltstack), 0)) != 0)
        return rc;
#endif
    return 0;
}

}  // namespace

bool enter_sandbox(int cpu_seconds)
{
    // At cpu_seconds SIGXCPU ends the decoder; the hard limit a second
    // later kills it should that somehow not.
    rlim_t cpu = static_cast<rlim_t>(cpu_seconds);
    if (!limit(RLIMIT_CORE, 0, 0) || !limit(RLIMIT_CPU, cpu, cpu + 1))
        return false;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        errno = ENOMEM;
        return false;
    }
    int rc = add_rules(filter);
    if (rc == 0)
        rc = seccomp_load(filter);
    seccomp_release(filter);
    if (rc != 0) {
        errno = -rc;
        return false;
    }
    return true;
}
