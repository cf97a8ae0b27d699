// SPDX-License-Identifier: Zlib
// Why the picture did not arrive, in the one message the run prints for
// it: a function of what the child reported, what the run received and how
// the child ended, and of nothing else.
#pragma once

#include <string>

#include "decode/channel.h"
#include "decode/receive.h"

// How the decoder child ended, as the run saw it.
struct child_ending {
    bool stalled = false;   // the run ended it for making no progress
    int code = 0;           // CLD_EXITED, CLD_KILLED or CLD_DUMPED, as waitid says
    int status = 0;         // the exit status, or the signal that ended it
    // Its CPU time had reached the limit at which the kernel kills with
    // SIGKILL (a user's hard limit of 1 s, which leaves the soft limit no
    // room below it): that SIGKILL is the CPU limit's.
    bool at_cpu_kill_limit = false;
};

// The message for a child that could not be started, from errno.
std::string start_failure_message(int error_number);

// The message for a decode that delivered no picture. report is the run's
// own copy of the child's report, read once after the child has ended and
// checked here field by field; got is what the receiver took.
std::string failure_message(const decode_report &report, const received_results &got,
                            const child_ending &ended);

// The line for standard error that names why the picture could not be
// opened, where the child reports the load refused and gives an error
// number the system names; otherwise empty.
std::string open_failure_line(const decode_report &report, const child_ending &ended,
                              const char *imgfilename);
