// SPDX-License-Identifier: Zlib
// Runs a command and prints its CPU time and memory as
// "user_seconds system_seconds max_rss_kib peak_pss_kib". CPU covers the
// whole process tree (wait4 counts the children the command reaped); the
// last field is the largest sum, over samples taken every few
// milliseconds, of the proportional set size of the command and of its
// children, so that pages a forked child shares with its parent count
// once. A small launcher of its own, because Linux carries a parent's peak
// memory over into a child it execs.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr useconds_t sample_interval_us = 2000;

long pss_kib(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// The process and all its descendants.
long tree_pss_kib(long pid)
{
    long total = pss_kib(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    long child = 0;
    while (children >> child)
        total += tree_pss_kib(child);
    return total;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs("usage: measure command [argument...]\n", stderr);
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    long peak_pss = 0;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
        long pss = tree_pss_kib(pid);
        if (pss > peak_pss)
            peak_pss = pss;
        usleep(sample_interval_us);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0)
        return 1;
    fprintf(stderr, "%ld.%06ld %ld.%06ld %ld %ld\n", static_cast<long>(usage.ru_utime.tv_sec),
            static_cast<long>(usage.ru_utime.tv_usec), static_cast<long>(usage.ru_stime.tv_sec),
            static_cast<long>(usage.ru_stime.tv_usec), usage.ru_maxrss, peak_pss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
