// SPDX-License-Identifier: Zlib
// Preloaded into tintwalk only for the benchmark's callgrind count, so
// that the run and its decoder child can be counted at all:
//
// - valgrind 3.19 (Debian 12's) knows no pidfd system call and fails
//   pidfd_open with ENOSYS, which ends the run before it decodes. Here a
//   pidfd is /dev/null, which poll always finds readable, and signalling or
//   waiting through it goes to the child's pid instead.
// - it knows no seccomp system call either, so that libseccomp, probing
//   the kernel through it, refuses the filter's actions; here libseccomp
//   is told the kernel's level of support instead.
// - callgrind writes the child's counts when the child exits, by opening
//   a file, which the child's seccomp filter forbids. Here the filter is
//   built and compiled to BPF as in a real run, but not loaded.
//
// Everything else runs as the tool does; the counts left out are two
// system calls' worth of user-space code.
#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

// Linux 5.x and later: every action and attribute the tool uses.
constexpr unsigned int kernel_seccomp_api = 6;
constexpr int largest_fd = 1024;
pid_t pid_of_fd[largest_fd];

pid_t pid_of(int fd)
{
    return fd >= 0 && fd < largest_fd ? pid_of_fd[fd] : 0;
}

__attribute__((constructor)) void skip_kernel_probe()
{
    seccomp_api_set(kernel_seccomp_api);
}

}  // namespace

extern "C" int pidfd_open(pid_t pid, unsigned int)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= largest_fd) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    if (fd >= 0)
        pid_of_fd[fd] = pid;
    return fd;
}

extern "C" int pidfd_send_signal(int pidfd, int sig, siginfo_t *, unsigned int)
{
    pid_t pid = pid_of(pidfd);
    if (pid <= 0) {
        errno = EBADF;
        return -1;
    }
    return kill(pid, sig);
}

extern "C" int waitid(idtype_t idtype, id_t id, siginfo_t *info, int options)
{
    if (static_cast<int>(idtype) == P_PIDFD) {
        pid_t pid = pid_of(static_cast<int>(id));
        if (pid <= 0) {
            errno = EBADF;
            return -1;
        }
        idtype = P_PID;
        id = static_cast<id_t>(pid);
    }
    return static_cast<int>(syscall(SYS_waitid, idtype, id, info, options, nullptr));
}

extern "C" int seccomp_load(const scmp_filter_ctx ctx)
{
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int rc = seccomp_export_bpf(ctx, fd);
    close(fd);
    return rc;
}
