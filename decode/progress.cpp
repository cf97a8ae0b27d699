// SPDX-License-Identifier: Zlib
// Watching the decoder child's CPU time and output, to tell a decoder that
// works slowly from one that waits for ever.
#include "decode/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "signals/time_limits.h"

namespace {

constexpr long long nanoseconds_per_second = 1000000000LL;
// A look that comes this much later than it was due means the run itself
// was not running (stopped, suspended, or starved of the CPU): the time
// between counts for no more than this.
constexpr long long longest_counted_gap_ms = 2 * progress_look_ms;
constexpr int stat_utime_field = 14;  // in /proc/<pid>/stat, counted from 1
constexpr size_t stat_size = 1024;

// From /proc/<pid>/stat, where the process's CPU-time clock cannot be read;
// -1 when neither can. The command name (field 2) may hold spaces and
// parentheses: the fields after it are counted from its last ')'.
long long cpu_time_from_proc(pid_t child)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(child));
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return -1;
    char text[stat_size];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    const char *at = strrchr(text, ')');
    if (at == nullptr)
        return -1;
    // at points at field 2's end; field 3 follows a space.
    int field = 2;
    unsigned long long ticks = 0;
    while (*at != '\0' && field < stat_utime_field + 1) {
        if (*at++ != ' ')
            continue;
        field++;
        if (field == stat_utime_field || field == stat_utime_field + 1)
            ticks += strtoull(at, nullptr, 10);
    }
    long per_second = sysconf(_SC_CLK_TCK);
    if (field <= stat_utime_field || per_second <= 0)
        return -1;
    return static_cast<long long>(ticks) * (nanoseconds_per_second / per_second);
}

long long cpu_time_ns(const progress_watch &watch)
{
    timespec used{};
    if (watch.has_cpu_clock && clock_gettime(watch.cpu_clock, &used) == 0)
        return static_cast<long long>(used.tv_sec) * nanoseconds_per_second + used.tv_nsec;
    return cpu_time_from_proc(watch.child);
}

}  // namespace

progress_watch watch_progress(pid_t child, uint64_t output, long long now_ms)
{
    progress_watch watch{};
    watch.child = child;
    watch.has_cpu_clock = clock_getcpuclockid(child, &watch.cpu_clock) == 0;
    watch.cpu_time_ns = cpu_time_ns(watch);
    watch.output = output;
    watch.look_ms = now_ms;
    watch.stalled_ms = 0;
    return watch;
}

int until_next_look_ms(const progress_watch &watch, long long now_ms)
{
    long long left = watch.look_ms + progress_look_ms - now_ms;
    if (left < 0)
        return 0;
    return left > progress_look_ms ? progress_look_ms : static_cast<int>(left);
}

bool has_stalled(progress_watch *watch, uint64_t output, long long now_ms)
{
    long long since = now_ms - watch->look_ms;
    if (since < progress_look_ms)
        return false;
    long long used = cpu_time_ns(*watch);
    // Where the CPU time cannot be read at all, only the output tells.
    bool moved = output != watch->output || (used >= 0 && used != watch->cpu_time_ns);
    if (moved)
        watch->stalled_ms = 0;
    else
        watch->stalled_ms += since < longest_counted_gap_ms ? since : longest_counted_gap_ms;
    watch->cpu_time_ns = used;
    watch->output = output;
    watch->look_ms = now_ms;
    return watch->stalled_ms >= decode_stall_seconds * 1000LL;
}
