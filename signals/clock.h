// SPDX-License-Identifier: Zlib
// The clock the periods of signals/time_limits.h are counted on.
#pragma once

#include <time.h>

// The monotonic clock, in milliseconds. Async-signal-safe.
inline long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
