// SPDX-License-Identifier: Zlib
// What the decoder's seccomp filter lets through, as a table by the job
// each call does. Calls are named, not numbered: libseccomp resolves each
// name for the architecture, and a name the architecture lacks is
// skipped, so every job is listed under each name it has on some
// architecture (the 32-bit ones have their own for large files and 64-bit
// time). The filter is built from the table, and the tests walk it for
// each of Debian's release architectures.
#pragma once

#include <linux/futex.h>

#include <cerrno>
#include <cstdint>

enum class filter_job {
    reading,         // the picture
    seeking,
    closing,
    file_status,     // fstat of what the decoder holds
    memory,
    memory_advice,
    futex,           // inside the C library, never with a timeout
    clocks,
    scheduling,
    machine_size,    // libtiff sizes its buffers by the machine's memory
    writing,         // standard error and the results pipe
    signal_return,
    aborting,        // abort() raising SIGABRT at its own thread
    ending,
    terminal_probe,  // isatty: refused, never needed
#ifdef TINTWALK_SANITIZED
    sanitizer,       // the sanitizer runtimes: the signal stack at the end, a report's symbolizer
#endif
#ifdef TINTWALK_COVERAGE
    coverage,        // the coverage build's child writes gcov's counts at its end
#endif
};

enum class rule_check {
    none,              // allowed, whatever its arguments
    channel_fd,        // allowed on standard error and the results pipe (argument 0) only
    no_exec,           // allowed unless the protection (argument 2) asks for PROT_EXEC
    // The call named mmap: no_exec where it takes its six arguments in
    // registers. On i386 and s390x it takes one pointer to a block of
    // them, and the filter cannot read the protection there: refused with
    // ENOMEM instead, so that the C library's allocator falls back to brk.
    no_exec_registers,
    allocator_advice,  // madvise with the advice memory allocators give (argument 2)
    own_abort,         // tgkill of SIGABRT to the process's own thread
    // futex: waits only without a timeout (argument 3 null), and wakes.
    // A decoder is one thread with no one to wake it: an untimed wait
    // blocks for good, and the bound on progress ends it; a timed one
    // would wake over and over, each time using a little CPU that counts
    // as progress, and keep the run waiting for ever. Every other call
    // that sleeps with a timeout (nanosleep, clock_nanosleep, poll,
    // select, the epoll waits, futex_waitv, under any architecture's
    // names) is in no rule at all: it kills.
    untimed_futex,
    refused,           // fails with the rule's errno, the decoder goes on
};

// mmap, mmap2 and mprotect alike.
inline constexpr unsigned int protection_argument = 2;

// futex and futex_time64 alike: the operation, whose flags (private,
// realtime clock) the kernel masks off, and the timeout of the waits.
inline constexpr unsigned int futex_operation_argument = 1;
inline constexpr unsigned int futex_timeout_argument = 3;
inline constexpr uint32_t futex_command_mask =
    ~static_cast<uint32_t>(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
// FUTEX_WAIT and FUTEX_WAIT_BITSET, whose argument 3 is a timeout, and
// FUTEX_WAKE, which sleeps never. Every other operation kills: the
// priority-inheritance locks and requeues take timeouts too, and a
// decoder of one thread has no use for them.
inline constexpr uint32_t futex_untimed_waits[] = {FUTEX_WAIT, FUTEX_WAIT_BITSET};
inline constexpr uint32_t futex_wake = FUTEX_WAKE;
inline constexpr int old_mmap_refusal = ENOMEM;

struct filter_rule {
    filter_job job;
    const char *name;
    rule_check check;
    int refusal;  // the errno, where the check is refused
};

// Harmless probes a C library makes on its own get an error back. A stat
// by path cannot be allowed for the open picture alone, since the filter
// cannot see the path, and statx with AT_EMPTY_PATH still follows a path
// that is not empty: glibc's fstat, which goes through these, then fails,
// and stdio falls back to its default buffer. isatty asks by ioctl.
inline constexpr int stat_refusal = EACCES;
inline constexpr int ioctl_refusal = ENOTTY;

inline constexpr filter_rule filter_rules[] = {
    {filter_job::reading, "read", rule_check::none, 0},
    {filter_job::reading, "readv", rule_check::none, 0},
    {filter_job::reading, "pread64", rule_check::none, 0},
    {filter_job::seeking, "lseek", rule_check::none, 0},
    {filter_job::seeking, "_llseek", rule_check::none, 0},
    {filter_job::closing, "close", rule_check::none, 0},
    {filter_job::file_status, "fstat", rule_check::none, 0},
    {filter_job::file_status, "fstat64", rule_check::none, 0},
    {filter_job::file_status, "newfstatat", rule_check::refused, stat_refusal},
    {filter_job::file_status, "fstatat64", rule_check::refused, stat_refusal},
    {filter_job::file_status, "statx", rule_check::refused, stat_refusal},
    {filter_job::memory, "brk", rule_check::none, 0},
    {filter_job::memory, "mmap", rule_check::no_exec_registers, 0},
    {filter_job::memory, "mmap2", rule_check::no_exec, 0},
    {filter_job::memory, "mprotect", rule_check::no_exec, 0},
    {filter_job::memory, "munmap", rule_check::none, 0},
    {filter_job::memory, "mremap", rule_check::none, 0},
    {filter_job::memory_advice, "madvise", rule_check::allocator_advice, 0},
    {filter_job::futex, "futex", rule_check::untimed_futex, 0},
    {filter_job::futex, "futex_time64", rule_check::untimed_futex, 0},
    {filter_job::clocks, "clock_gettime", rule_check::none, 0},
    {filter_job::clocks, "clock_gettime64", rule_check::none, 0},
    {filter_job::clocks, "gettimeofday", rule_check::none, 0},
    {filter_job::scheduling, "sched_yield", rule_check::none, 0},
    {filter_job::machine_size, "sysinfo", rule_check::none, 0},
    {filter_job::writing, "write", rule_check::channel_fd, 0},
    {filter_job::writing, "writev", rule_check::channel_fd, 0},
    {filter_job::writing, "vmsplice", rule_check::channel_fd, 0},
    {filter_job::signal_return, "rt_sigreturn", rule_check::none, 0},
    {filter_job::signal_return, "sigreturn", rule_check::none, 0},
    {filter_job::aborting, "rt_sigprocmask", rule_check::none, 0},
    {filter_job::aborting, "getpid", rule_check::none, 0},
    {filter_job::aborting, "gettid", rule_check::none, 0},
    {filter_job::aborting, "tgkill", rule_check::own_abort, 0},
    {filter_job::ending, "exit", rule_check::none, 0},
    {filter_job::ending, "exit_group", rule_check::none, 0},
    {filter_job::terminal_probe, "ioctl", rule_check::refused, ioctl_refusal},
#ifdef TINTWALK_SANITIZED
    {filter_job::sanitizer, "sigaltstack", rule_check::none, 0},
    // The runtime's look at its symbolizer's path before it would start it,
    // by the old stat call on some machines: refused, the report goes on
    // without names.
    {filter_job::sanitizer, "stat", rule_check::refused, stat_refusal},
    {filter_job::sanitizer, "stat64", rule_check::refused, stat_refusal},
#endif
#ifdef TINTWALK_COVERAGE
    {filter_job::coverage, "open", rule_check::none, 0},
    {filter_job::coverage, "openat", rule_check::none, 0},
    {filter_job::coverage, "fcntl", rule_check::none, 0},
    {filter_job::coverage, "fcntl64", rule_check::none, 0},
    {filter_job::coverage, "write", rule_check::none, 0},
#endif
};

// What the filter for arch (a libseccomp SCMP_ARCH_ value) does with one
// rule of the table: the call's number there, or a negative one where arch
// has no such call, and the check as it applies there.
struct resolved_rule {
    int call;
    rule_check check;
    int refusal;
};
resolved_rule resolve_rule(uint32_t arch, const filter_rule &rule);
