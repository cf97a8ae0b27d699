// SPDX-License-Identifier: Zlib
// How long the decoder child may take: its CPU limit, and how long it may
// go without progress before the run gives up on it.
#pragma once

#ifndef TINTWALK_DECODE_CPU_SECONDS
#error "the build sets TINTWALK_DECODE_CPU_SECONDS"
#endif
// Enough for the largest picture SDL takes on a slow machine; a decoder
// that spins is stopped there, by the kernel.
inline constexpr int decode_cpu_seconds = TINTWALK_DECODE_CPU_SECONDS;
// A decoder that has used no CPU time and handed back nothing for this
// long is waiting for something that will not come (or was stopped on its
// own), and is ended as giving no answer. A decoder that is working, however
// slowly on a busy machine, is never cut off by it: its CPU limit ends it.
// Half a minute covers a disk that has to spin up; the test builds, with a
// CPU limit of a few seconds, wait as long as that limit.
inline constexpr int longest_stall_seconds = 30;
inline constexpr int decode_stall_seconds =
    decode_cpu_seconds < longest_stall_seconds ? decode_cpu_seconds : longest_stall_seconds;
