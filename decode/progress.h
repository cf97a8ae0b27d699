// SPDX-License-Identifier: Zlib
// Whether the decoder child is getting anywhere: the bound on a decoder
// that waits for ever. It is a bound on progress, not on the clock: the
// child is given up on only once neither its CPU time nor what it hands
// back has moved for decode_stall_seconds. A child that works, however
// slowly a busy machine lets it, is never given up on (its CPU limit
// ends one that spins); and time in which the run itself did not run (its
// job stopped with Ctrl-Z, the machine suspended) does not count.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

struct progress_watch {
    pid_t child;
    clockid_t cpu_clock;     // the child's CPU-time clock, when there is one
    bool has_cpu_clock;
    long long cpu_time_ns;   // the child's CPU time at the last look; -1 when unknown
    uint64_t output;         // bytes the child had handed back at the last look
    long long look_ms;       // when the last look was, by monotonic_ms (signals/clock.h)
    long long stalled_ms;    // how long it has made no progress, counted
};

// The run looks at the child every progress_look_ms (signals/time_limits.h).
// Starts watching child (which the run has not reaped) at now_ms.
progress_watch watch_progress(pid_t child, uint64_t output, long long now_ms);

// How long the run may wait before the next look, from now_ms.
int until_next_look_ms(const progress_watch &watch, long long now_ms);

// Looks at the child, if a look is due at now_ms, with output the bytes it
// has handed back in all. True once it has made no progress for
// decode_stall_seconds.
bool has_stalled(progress_watch *watch, uint64_t output, long long now_ms);
