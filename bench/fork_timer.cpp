// SPDX-License-Identifier: Zlib
// Preloaded into a tintwalk run by the benchmark: times the one fork that
// starts the decoder child, as the run sees it, and counts the mappings
// the kernel has to copy for it. Writes "cpu_ms wall_ms mappings" to the
// file named by TINTWALK_FORK_TIMER_LOG; the run's own descriptors are
// left alone.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

double milliseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

int count_mappings()
{
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return -1;
    int lines = 0;
    for (int c = fgetc(maps); c != EOF; c = fgetc(maps))
        lines += c == '\n' ? 1 : 0;
    fclose(maps);
    return lines;
}

}  // namespace

extern "C" pid_t fork()
{
    using fork_function = pid_t (*)();
    auto real_fork = reinterpret_cast<fork_function>(dlsym(RTLD_NEXT, "fork"));
    int mappings = count_mappings();
    double wall = milliseconds(CLOCK_MONOTONIC);
    double cpu = milliseconds(CLOCK_THREAD_CPUTIME_ID);
    pid_t child = real_fork();
    if (child > 0) {
        cpu = milliseconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
        wall = milliseconds(CLOCK_MONOTONIC) - wall;
        const char *path = getenv("TINTWALK_FORK_TIMER_LOG");
        FILE *log = path != nullptr ? fopen(path, "a") : nullptr;
        if (log != nullptr) {
            fprintf(log, "%.4f %.4f %d\n", cpu, wall, mappings);
            fclose(log);
        }
    }
    return child;
}
