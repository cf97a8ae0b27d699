// SPDX-License-Identifier: Zlib
// The decoder child's cell: its limits, its capabilities and its seccomp
// filter.
#include "decode/child/sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "decode/channel.h"
#include "decode/child/child.h"
#include "decode/child/filter_rules.h"
#include "io/failure.h"
#include "io/transfer.h"
#include "signals/time_limits.h"

#ifdef TINTWALK_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr int writable_fds[] = {sandbox_error_fd, sandbox_results_fd};

// The advice that memory allocators give; anything else (MADV_HWPOISON
// among it) kills.
constexpr int allocator_advice[] = {MADV_DONTNEED, MADV_FREE, MADV_HUGEPAGE, MADV_NOHUGEPAGE,
                                    MADV_DONTDUMP};

// libseccomp's API level from which the kernel can end the whole process
// (SECCOMP_RET_KILL_PROCESS, Linux 4.14).
constexpr unsigned int kill_process_api = 4;

constexpr int oom_kill_first = 1000;  // the highest oom_score_adj there is
constexpr char oom_score_adj_path[] = "/proc/self/oom_score_adj";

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

scmp_arg_cmp argument_masked_is(unsigned int argument, scmp_datum_t mask, scmp_datum_t value)
{
    return scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, mask, value};
}

// Every failure here is made before the filter is up, and none carries a
// path or a reason: with its strings empty, a failure asks nothing of the
// allocator, even as it is returned once the filter stands.

// Lowers the soft and hard limit of resource to at most soft and hard:
// never above what is already in force, so a lower limit the user set
// stays.
failure lower_limit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit current{};
    if (getrlimit(resource, &current) != 0)
        return system_failure("getrlimit", errno);
    rlimit next{soft < current.rlim_cur ? soft : current.rlim_cur,
                hard < current.rlim_max ? hard : current.rlim_max};
    if (next.rlim_cur > next.rlim_max)
        next.rlim_cur = next.rlim_max;
    if (setrlimit(resource, &next) != 0)
        return system_failure("setrlimit", errno);
    return failure();
}

rlim_t hard_cpu_seconds(int cpu_seconds)
{
    return static_cast<rlim_t>(cpu_seconds) + cpu_hard_limit_extra_seconds;
}

// The CPU limit, lowered as lower_limit does, with the soft limit a second
// below the hard one wherever the user's hard limit leaves room for that
// (`ulimit -t` sets both alike): SIGXCPU, sent at the soft limit, says that
// the CPU limit ended the decoder, where the SIGKILL the kernel sends at
// the hard one says nothing of why. And SIGXCPU takes its default action,
// whatever the caller did with it: ignored or blocked, it would leave the
// decoder to that SIGKILL.
failure lower_cpu_limit(int cpu_seconds)
{
    failure why =
        lower_limit(RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds), hard_cpu_seconds(cpu_seconds));
    if (failed(why))
        return why;
    rlimit current{};
    if (getrlimit(RLIMIT_CPU, &current) != 0)
        return system_failure("getrlimit", errno);
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max > 1 &&
        current.rlim_cur >= current.rlim_max) {
        current.rlim_cur = current.rlim_max - 1;
        if (setrlimit(RLIMIT_CPU, &current) != 0)
            return system_failure("setrlimit", errno);
    }
    sigset_t cpu_signal;
    sigemptyset(&cpu_signal);
    sigaddset(&cpu_signal, SIGXCPU);
    if (signal(SIGXCPU, SIG_DFL) == SIG_ERR)
        return system_failure("signal", errno);
    if (sigprocmask(SIG_UNBLOCK, &cpu_signal, nullptr) != 0)
        return system_failure("sigprocmask", errno);
    return failure();
}

// A root user's decoder keeps no capability: no file, process or device is
// anything but its owner's to it.
failure drop_capabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0)
        return system_failure("capset", errno);
    return failure();
}

int add_rule(scmp_filter_ctx filter, uint32_t action, int call,
             std::initializer_list<scmp_arg_cmp> arguments = {})
{
    return seccomp_rule_add_array(filter, action, call, static_cast<unsigned int>(arguments.size()),
                                  arguments.begin());
}

// The seccomp rules of one rule of the table, with its check spelt out.
int add_checked_rule(scmp_filter_ctx filter, const resolved_rule &rule)
{
    int rc = 0;
    switch (rule.check) {
    case rule_check::none:
        return add_rule(filter, SCMP_ACT_ALLOW, rule.call);
    case rule_check::refused:
        return add_rule(filter, SCMP_ACT_ERRNO(static_cast<uint32_t>(rule.refusal)), rule.call);
    case rule_check::channel_fd:
        for (int fd : writable_fds)
            if ((rc = add_rule(filter, SCMP_ACT_ALLOW, rule.call,
                               {argument_is(0, static_cast<scmp_datum_t>(fd))})) != 0)
                return rc;
        return 0;
    case rule_check::no_exec:
    case rule_check::no_exec_registers:  // resolve_rule has told the two forms apart
        // Memory, but never executable memory: a decoder has no code to load.
        return add_rule(filter, SCMP_ACT_ALLOW, rule.call,
                        {argument_lacks(protection_argument, PROT_EXEC)});
    case rule_check::allocator_advice:
        for (int advice : allocator_advice)
            if ((rc = add_rule(filter, SCMP_ACT_ALLOW, rule.call,
                               {argument_is(2, static_cast<scmp_datum_t>(advice))})) != 0)
                return rc;
        return 0;
    case rule_check::untimed_futex:
        for (uint32_t wait : futex_untimed_waits)
            if ((rc = add_rule(
                     filter, SCMP_ACT_ALLOW, rule.call,
                     {argument_masked_is(futex_operation_argument, futex_command_mask, wait),
                      argument_is(futex_timeout_argument, 0)})) != 0)
                return rc;
        return add_rule(
            filter, SCMP_ACT_ALLOW, rule.call,
            {argument_masked_is(futex_operation_argument, futex_command_mask, futex_wake)});
    case rule_check::own_abort: {
        // abort() raises SIGABRT at its own thread, and that is the only
        // signal the decoder may send: not SIGSTOP, and to no one else.
        scmp_datum_t self = static_cast<scmp_datum_t>(getpid());
        return add_rule(filter, SCMP_ACT_ALLOW, rule.call,
                        {argument_is(0, self), argument_is(1, self), argument_is(2, SIGABRT)});
    }
    }
    return -EINVAL;
}

int add_rules(scmp_filter_ctx filter)
{
    uint32_t arch = seccomp_arch_native();
    for (const filter_rule &rule : filter_rules) {
        resolved_rule resolved = resolve_rule(arch, rule);
        if (resolved.call < 0)
            continue;  // a call this architecture lacks
        if (int rc = add_checked_rule(filter, resolved); rc != 0)
            return rc;
    }
    return 0;
}

// libseccomp's calls give their error as a negative number.
failure seccomp_failure(const char *what, int rc)
{
    return rc == 0 ? failure() : system_failure(what, -rc);
}

// Once seccomp_load has succeeded the filter is up: from there on, only an
// empty failure is made.
failure load_filter()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr)
        // libseccomp makes no filter whose default the kernel cannot carry
        // out: none where the kernel has no seccomp call at all (qemu-user).
        return system_failure("seccomp_init",
                              seccomp_api_get() < kill_process_api ? ENOSYS : ENOMEM);
    // The kernel's own reason when it refuses the filter, not libseccomp's
    // ECANCELED; a libseccomp too old for the setting gives its own.
    seccomp_attr_set(filter, SCMP_FLTATR_API_SYSRAWRC, 1);
    // A call made through another architecture's entry (x32, i386 on
    // x86-64) ends the whole process, not just the thread that made it.
    failure why =
        seccomp_failure("seccomp_attr_set",
                        seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS));
    if (!failed(why))
        why = seccomp_failure("seccomp_rule_add", add_rules(filter));
    if (!failed(why))
        why = seccomp_failure("seccomp_load", seccomp_load(filter));
    seccomp_release(filter);
    return why;
}

}  // namespace

void prefer_for_oom_kill()
{
    int fd = open(oom_score_adj_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[16];
    int length = snprintf(text, sizeof text, "%d", oom_kill_first);
    // A refusal changes nothing else: the decoder is merely not preferred.
    write_all(fd, text, static_cast<size_t>(length));
    close(fd);
}

rlim_t sandbox_cpu_kill_seconds(int cpu_seconds)
{
    rlimit current{};
    rlim_t hard = hard_cpu_seconds(cpu_seconds);
    if (getrlimit(RLIMIT_CPU, &current) == 0 && current.rlim_max < hard)
        return current.rlim_max;
    return hard;
}

failure enter_sandbox(int cpu_seconds)
{
#ifdef TINTWALK_SANITIZED
    // A sanitizer's report names the module of each frame of its stack,
    // which it learns from /proc/self/maps, and the filter forbids opening
    // that: the runtime reads it now and keeps what it found. It cannot
    // start its symbolizer inside the sandbox either: the filter refuses
    // the look at its path (filter_rules.h), and the frames keep their
    // modules and offsets, for llvm-symbolizer to turn into names.
    char module[PATH_MAX];
    void *offset = nullptr;
    __sanitizer_get_module_and_offset_for_pc(reinterpret_cast<void *>(&enter_sandbox), module,
                                             sizeof module, &offset);
#endif
    failure why = lower_limit(RLIMIT_CORE, 0, 0);
    if (!failed(why))
        why = lower_cpu_limit(cpu_seconds);
    if (!failed(why))
        why = drop_capabilities();
    if (!failed(why) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        why = system_failure("prctl", errno);
    if (!failed(why))
        why = load_filter();
    return why;
}
