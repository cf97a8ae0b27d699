// SPDX-License-Identifier: Zlib
// Why the picture did not arrive, as the one failure the run prints for
// it: a function of what the child reported, what the run received and how
// the child ended, and of nothing else; and the lines that put it into
// words.
#pragma once

#include <string>

#include "decode/channel.h"
#include "decode/receive.h"
#include "io/failure.h"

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

// The failures made here name the call the user reads them as, IMG_Load or
// SDL_DisplayFormat, in what, and say why in reason, which is never empty.
// A refused load whose open the child reports failing with an error the
// system names also carries that error in number, and the picture's name,
// as typed, in path; no other failure made here has a number.

// The load's failure for a child that could not be started: start is the
// failure of the call that stopped it.
failure start_failure(const failure &start);

// The failure of a decode that delivered no picture. report is the run's
// own copy of the child's report, read once after the child has ended and
// checked here field by field; got is what the receiver took; imgfilename
// is the picture, as typed.
failure decode_failure(const decode_report &report, const received_results &got,
                       const child_ending &ended, const char *imgfilename);

// The line for standard output that says why there is no picture; empty
// where f is no failure.
std::string failure_line(const failure &f);

// The line for standard error that names why the picture could not be
// opened, where f carries an error number the system names; otherwise
// empty.
std::string cannot_open_line(const failure &f);
