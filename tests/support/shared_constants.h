// SPDX-License-Identifier: Zlib
// What more than one test file needs: the signals that must end a run,
// the steps of a run they meet, and the texts and bounds the tests compare
// against. One home for each, so that the files cannot drift apart.
#pragma once

#include <signal.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "support/run_tool.h"

// The usage line, byte for byte, without a newline.
inline const std::string usage_text =
    "usage: tintwalk imgfilename -[w(white) or b(black)] [fade rate(0: none, 255:fade_max)]";

// The settings lines of a run with -w 10, and with them the output line of
// pic.png, which the run's messages follow on that line.
inline const std::string settings_w10 = "back_color: 255\nfade: 10\n";
inline const std::string output_w10_pic = settings_w10 + "output fade_w10_pic.bmp";

// What a test puts under the output name, to see whether a run replaced it.
inline const std::string old_picture = "the old picture";

// The user a test running as root runs the tool as, to be refused.
inline constexpr int nobody = 65534;

// Bounds on a hung run, far above what any step or run takes.
inline constexpr int step_timeout_ms = 60000;
inline constexpr int signalled_run_seconds = 10;
inline constexpr int whole_run_seconds = 120;
// A process of the run still running this long after the run has ended
// was left behind.
inline constexpr int stray_wait_ms = 1000;

// SIGQUIT and SIGXCPU dump core by default, into the run's folder.
inline const resource_limit no_core_file{RLIMIT_CORE, 0, 0};

// A picture large enough at this side that the save of its faded copy is
// seen while it lasts.
inline constexpr int large_side = 6000;

// How the kernel answers the save's O_TMPFILE: 0 as it does here, or an
// error it gives elsewhere, which makes the save use a named file.
struct UnnamedFiles {
    const char *label;
    int refusal;  // for tool_options::refuse_unnamed_files
};

inline void PrintTo(const UnnamedFiles &files, std::ostream *os)
{
    *os << files.label;
}

inline const UnnamedFiles unnamed_files[] = {
    {"unnamed", 0},
    {"refused_by_the_file_system", EOPNOTSUPP},
    {"refused_by_an_old_kernel", EISDIR},
};

// The signals a user or the system sends to stop a process, those GNU sort
// guards its temporary files against, and the two left to users: the ones
// that must end a run at any step and leave nothing behind. Not every
// signal whose default action ends a process: the run ignores SIGPIPE and
// SIGXFSZ, and faults such as SIGSEGV or SIGSYS are no request to stop.
inline const std::vector<int> ending_signals = {SIGALRM, SIGHUP,  SIGINT,  SIGQUIT,
                                                SIGTERM, SIGPOLL, SIGPROF, SIGVTALRM,
                                                SIGXCPU, SIGUSR1, SIGUSR2};

// The step of a run a signal can meet, each with its own sign.
enum class run_step {
    display_start,  // connecting to the X server
    window_setup,   // SDL's video is up, the window is being mapped
    decode,         // the decoder child is in its sandbox
    display_wait,   // the half second the picture is shown
    save,           // the new picture is being written
};
