// SPDX-License-Identifier: Zlib
// The end of a bounded wait, shared by the helpers that watch a run.
#pragma once

#include <chrono>

using clock_type = std::chrono::steady_clock;

inline clock_type::time_point after_ms(int milliseconds)
{
    return clock_type::now() + std::chrono::milliseconds(milliseconds);
}

inline bool passed(clock_type::time_point deadline)
{
    return clock_type::now() >= deadline;
}
