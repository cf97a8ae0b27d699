// SPDX-License-Identifier: Zlib
// What more than one test file needs: the signals that must end a run,
// the steps of a run they meet, and the texts and bounds the tests compare
// against. One home for each, so that the files cannot drift apart.
#pragma once

#include <signal.h>

#include <vector>

// The signals a user or the system sends to stop a process, those GNU sort
// guards its temporary files against, and the two left to users: the ones
// that must end a run at any step and leave nothing behind. Not every
// signal whose default action ends a process: the run ignores SIGPIPE and
// SIGXFSZ, and faults such as SIGSEGV or SIGSYS are no request to stop.
inline const std::vector<int> ending_signals = {SIGALRM, SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGPOLL,
                                                SIGPROF, SIGVTALRM, SIGXCPU, SIGUSR1, SIGUSR2};

// The step of a run a signal can meet, each with its own sign.
enum class run_step {
    display_start,  // connecting to the X server
    window_setup,   // SDL's video is up, the window is being mapped
    decode,         // the decoder child is in its sandbox
    display_wait,   // the half second the picture is shown
    save,           // the new picture is being written
};
