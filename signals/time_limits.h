// SPDX-License-Identifier: Zlib
// Every period the run and its decoder child keep to: the child's CPU
// limit, how long it may go without progress, how often the run looks at
// it, how long the run waits for it once killed, and how long the picture
// stays on the screen. Here, below every
// module that waits, so that each takes its period from the one place.
#pragma once

#ifndef TINTWALK_DECODE_CPU_SECONDS
#error "the build sets TINTWALK_DECODE_CPU_SECONDS"
#endif
// Enough for the largest picture SDL takes on a slow machine; a decoder
// that spins is stopped there, by the kernel.
inline constexpr int decode_cpu_seconds = TINTWALK_DECODE_CPU_SECONDS;

// At decode_cpu_seconds SIGXCPU ends the decoder; the hard limit this much
// later kills it should that somehow not.
inline constexpr int cpu_hard_limit_extra_seconds = 1;

// The kernel checks the CPU limit against its own running count, at the
// scheduler's ticks, and on a busy machine kills a few milliseconds before
// the CPU time that getrusage then reports reaches the limit (2.996 s for
// a limit of 3 s, measured): a CPU time this close to the limit is at it.
inline constexpr long long cpu_limit_slack_us = 250000;

// A decoder that has used no CPU time and handed back nothing for this
// long is waiting for something that will not come (or was stopped on its
// own), and is ended as giving no answer. A decoder that is working, however
// slowly on a busy machine, is never cut off by it: its CPU limit ends it.
// Half a minute covers a disk that has to spin up; the test builds, with a
// CPU limit of a few seconds, wait as long as that limit.
inline constexpr int longest_stall_seconds = 30;
inline constexpr int decode_stall_seconds =
    decode_cpu_seconds < longest_stall_seconds ? decode_cpu_seconds : longest_stall_seconds;

// How often the run looks at the child's CPU time while it waits: rarely
// enough to cost nothing, often enough that a stall is counted in steps of
// a fraction of a second.
inline constexpr int progress_look_ms = 250;

// How long the run waits for a child it has killed to end. A child in an
// uninterruptible wait (a read from a hung network mount, a dying disk, a
// file system daemon that does not answer) ends only once that wait is
// over, SIGKILL or not; the killed child holds nothing, so the run goes on
// without reaping it, and whoever inherits it reaps it.
inline constexpr int killed_child_wait_ms = 1000;

// How long the faded picture is shown where a window shows it: long
// enough for a person to see it.
inline constexpr int show_ms = 500;
