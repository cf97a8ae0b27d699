// SPDX-License-Identifier: Zlib
// Ending a run by a signal without leaving anything behind.
//
// The signals that end a process by default and that a user or the system
// sends to stop one (SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPOLL,
// SIGPROF, SIGVTALRM, SIGXCPU, SIGUSR1, SIGUSR2) end the run at once: the
// decoder child is killed and reaped, a named temporary file is removed,
// and the process then ends by the same signal, so the shell sees 128+n.
// Once the output file is in place (settle_run), an ending signal still
// ends the run at once, but with the run's own status: the work is done and
// nothing is undone, so that no later step (SDL_Quit waiting on a stalled
// X server) can keep a finished run alive against Ctrl-C.
// SIGPIPE and SIGXFSZ are ignored, so that a closed pipe or a write past
// the file-size limit fails with EPIPE or EFBIG and is reported like any
// other failed write.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "signals/time_limits.h"

// Call first thing in the run, before SDL starts: SDL puts its own SIGINT
// and SIGTERM handlers (which only queue a quit event that nothing reads)
// wherever it still finds the default action. A signal the caller left
// ignored stays ignored, as nohup means it to. SIGCHLD goes back to its
// default, so that the kernel keeps the decoder child for the run to reap.
void install_signal_handlers();

// Holds off the ending signals while the state below changes, so that a
// handler never sees a half-made update. end_signal_hold restores the mask
// that begin_signal_hold saved.
void begin_signal_hold(sigset_t *saved);
void end_signal_hold(const sigset_t *saved);

// The decoder child to kill if the run is ended, by its pidfd, which no
// other process can ever come to stand for; forget_child before closing it.
void watch_child(int pidfd);
void forget_child();

// Waits at most killed_child_wait_ms (signals/time_limits.h) for the child of pidfd, which has
// ended or been sent SIGKILL, to end, and reaps it if it did, leaving how it ended
// in *info. True when it was reaped. Async-signal-safe.
bool reap_killed_child(int pidfd, siginfo_t *info);

// The temporary file to remove if the run is ended: its name in the
// directory open as dir_fd, which stays open while it is watched. False
// when the name does not fit the handler's buffer.
bool watch_temp_file(int dir_fd, const char *name);
void forget_temp_file();

// Standard output was closed when the run began: a run settled afterwards
// fails, as the closing of the streams at exit would make it.
void note_standard_output_lost();

// What the handler can no longer do for standard output, done before the
// file is put in place, with the signals not held: the text printed so far
// reaches it before any later signal ends the run, and a failure is kept
// for the status and for the message at exit.
void flush_standard_output();

// The status a settled run ends with lives here, not in the run's own
// code, because the signal handler is what ends it with that status: the
// handler may read only a flag of its own module, set with the signals
// held. main and the save reach it through these calls alone.
//
// The output file is in place (saved) or its save failed after the old
// file was replaced. From here on an ending signal ends the process at
// once with the status the run would end with: 0 when saved and standard
// output took every byte (flush_standard_output), 1 otherwise. Call with
// the ending signals held; the caller then releases them, and must not
// hold them again: nothing after this may leave a run unkillable.
void settle_run(bool saved);

// The error of the flush in flush_standard_output, 0 if none: the closing
// of the streams at exit reports it.
int settled_output_error();

// In a freshly forked child: every signal the run handles back to its
// default action, SIGPIPE ignored (so that a decoder whose warnings the run
// no longer reads carries on with EPIPE), every signal the caller left
// ignored still ignored (a hangup under nohup ends neither the run nor its
// decoder), and mask as the signal mask: the run's own before it forked,
// so that a signal the caller blocked stays blocked there too.
void reset_signals_in_child(const sigset_t *mask);
