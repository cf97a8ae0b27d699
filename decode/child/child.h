// SPDX-License-Identifier: Zlib
// The decoder child's side of decode_picture: what runs in the forked
// process, from the fork to its _exit, and the one fact of its sandbox the
// run needs. The run enters the child's code by this header alone.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "decode/channel.h"

// The child's ends of the three pipes to the run.
struct child_ends {
    int format;   // the display's format arrives here
    int results;  // the picture goes back here
    int error;    // the child's standard error
};

// Runs in the child forked from the run (run_pid): moves to a stack of its
// own and wipes the one it shared with the run, forgets the user's
// environment, waits for the display's format, opens imgfilename, enters
// the sandbox, loads and converts the picture, and hands it back through
// the results pipe while keeping *report up to date. Never returns; ends
// with _exit. When the format never comes, it ends quietly. run_mask is
// the signal mask the run had before it forked: the child keeps it.
[[noreturn]] void run_decoder_child(const char *imgfilename, pid_t run_pid, decode_report *report,
                                    child_ends ends, const sigset_t *run_mask);

// The CPU time, in seconds, at which the kernel kills with SIGKILL a
// decoder child forked now from the caller: the hard limit of its sandbox
// (decode/child/sandbox.cpp), which the user's own limit may lower.
// SIGXCPU ends it cpu_hard_limit_extra_seconds before, but where the
// user's hard limit is 1 s.
rlim_t sandbox_cpu_kill_seconds(int cpu_seconds);
