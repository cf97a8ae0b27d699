// SPDX-License-Identifier: Zlib
#include "signals/signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Room for any temporary path the save makes: the output name has at most
// 255 characters and the temporary name is shorter than its file part.
constexpr size_t temp_path_size = 512;

// Read by the handler, so only plain data, each written with the ending
// signals held.
volatile pid_t watched_child = 0;
volatile sig_atomic_t temp_file_watched = 0;
char temp_file_path[temp_path_size];

sigset_t ending_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    return set;
}

// Async-signal-safe calls only.
void end_by_signal(int sig)
{
    int saved_errno = errno;
    pid_t child = watched_child;
    if (child > 0) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (temp_file_watched)
        unlink(temp_file_path);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(sig, &default_action, nullptr);
    sigset_t only_this;
    sigemptyset(&only_this);
    sigaddset(&only_this, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &only_this, nullptr);
    // Not reached: the default action of every ending signal ends the
    // process. Should it ever return, still end with the shell's code.
    errno = saved_errno;
    _exit(128 + sig);
}

}  // namespace

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    // A second Ctrl-C must not cut the clean-up short.
    action.sa_mask = ending_signal_set();
    for (int sig : ending_signals)
        sigaction(sig, &action, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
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

void watch_child(pid_t child)
{
    watched_child = child;
}

void forget_child()
{
    watched_child = 0;
}

bool watch_temp_file(const char *path)
{
    size_t length = strlen(path);
    if (length >= temp_path_size)
        return false;
    memcpy(temp_file_path, path, length + 1);
    temp_file_watched = 1;
    return true;
}

void forget_temp_file()
{
    temp_file_watched = 0;
}

void reset_signals_in_child()
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    // SIGKILL, SIGSTOP and the C library's own real-time signals refuse;
    // that is fine.
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
