// SPDX-License-Identifier: Zlib
// The signals module: a signal that stops the run ends it cleanly, with the
// decoder killed and no temporary file left, and the process then ends by
// that signal.
#include "signals/signals.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "signals/clock.h"
#include "signals/exit_status.h"
#include "signals/pidfd.h"

namespace {

// The signals that end a run: what GNU sort guards its temporary files
// against, and the two left to users.
constexpr int ending_signals[] = {SIGALRM, SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPOLL,
                                  SIGPROF, SIGVTALRM, SIGXCPU, SIGUSR1, SIGUSR2};
// Ignored instead, so that a closed pipe or the file-size limit is a
// failed write the run reports, not a death.
constexpr int ignored_signals[] = {SIGPIPE, SIGXFSZ};

// Room for the temporary file's name. The handler removes it relative to
// its directory's descriptor, so only the save's own short name is kept
// here, never the path to it, which may be as long as the system allows.
constexpr size_t temp_name_size = 64;

// Read by the handler, so only plain data, each written with the ending
// signals held.
volatile int watched_pidfd = -1;
volatile sig_atomic_t temp_file_watched = 0;
volatile int temp_file_dir = -1;
char temp_file_name[temp_name_size];
// Set once the output file is in place: the status the run then ends with.
volatile sig_atomic_t run_settled = 0;
volatile sig_atomic_t settled_status = 0;
volatile sig_atomic_t standard_output_lost = 0;
// Why standard output's flush before the settling failed; the stream keeps
// only its error flag, not the reason.
int settled_output_errno = 0;

sigset_t ending_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    return set;
}

void set_action(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// Async-signal-safe calls only.
void end_by_signal(int sig)
{
    int pidfd = watched_pidfd;
    if (pidfd >= 0) {
        pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
        siginfo_t info{};
        reap_killed_child(pidfd, &info);
    }
    if (temp_file_watched)
        unlinkat(temp_file_dir, temp_file_name, 0);
    // The run has done its work; undoing nothing, it ends as it would have.
    if (run_settled)
        _exit(settled_status);

    set_action(sig, SIG_DFL);
    sigset_t only_this;
    sigemptyset(&only_this);
    sigaddset(&only_this, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &only_this, nullptr);
    // Not reached: the default action of every ending signal ends the
    // process. Should it ever return, still end with the shell's code.
    _exit(128 + sig);
}

bool is_ignored(int sig)
{
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    // A second Ctrl-C must not cut the clean-up short.
    action.sa_mask = ending_signal_set();
    for (int sig : ending_signals)
        if (!is_ignored(sig))
            sigaction(sig, &action, nullptr);
    for (int sig : ignored_signals)
        set_action(sig, SIG_IGN);
    set_action(SIGCHLD, SIG_DFL);
}

void begin_signal_hold(sigset_t *saved)
{
    sigset_t set = ending_signal_set();
    sigprocmask(SIG_BLOCK, &set, saved);
}

void end_signal_hold(const sigset_t *saved)
{
    sigprocmask(SIG_SETMASK, saved, nullptr);
}

void watch_child(int pidfd)
{
    watched_pidfd = pidfd;
}

void forget_child()
{
    watched_pidfd = -1;
}

bool reap_killed_child(int pidfd, siginfo_t *info)
{
    // A pidfd is readable once its process has ended.
    long long until = monotonic_ms() + killed_child_wait_ms;
    for (;;) {
        long long left = until - monotonic_ms();
        if (left < 0)
            return false;
        pollfd ended{pidfd, POLLIN, 0};
        int ready = poll(&ended, 1, static_cast<int>(left));
        if (ready > 0)
            break;
        if (ready == 0 || errno != EINTR)
            return false;
    }
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd), info, WEXITED) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool watch_temp_file(int dir_fd, const char *name)
{
    size_t length = strlen(name);
    if (length >= temp_name_size)
        return false;
    memcpy(temp_file_name, name, length + 1);
    temp_file_dir = dir_fd;
    temp_file_watched = 1;
    return true;
}

void forget_temp_file()
{
    temp_file_watched = 0;
}

void note_standard_output_lost()
{
    standard_output_lost = 1;
}

void flush_standard_output()
{
    if (fflush(stdout) != 0 && settled_output_errno == 0)
        settled_output_errno = errno != 0 ? errno : EIO;
}

void settle_run(bool saved)
{
    // Not flushed here: with the signals held, a stalled reader of
    // standard output would make the run unkillable.
    bool output_ok = settled_output_errno == 0 && !ferror(stdout) && !standard_output_lost;
    settled_status = saved && output_ok ? exit_ok : exit_failure;
    run_settled = 1;
}

int settled_output_error()
{
    return settled_output_errno;
}

void reset_signals_in_child(const sigset_t *mask)
{
    // SIGKILL, SIGSTOP and the C library's own real-time signals refuse;
    // that is fine.
    for (int sig = 1; sig < NSIG; sig++)
        if (!is_ignored(sig))
            set_action(sig, SIG_DFL);
    set_action(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_SETMASK, mask, nullptr);
}
