// SPDX-License-Identifier: Zlib
// Ending a run by a signal without leaving anything behind.
//
// The signals that end a process by default and that a user or the system
// sends to stop one (SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPOLL,
// SIGPROF, SIGVTALRM, SIGXCPU, SIGUSR1, SIGUSR2) end the run at once: the
// decoder child is killed and reaped, a named temporary file is removed,
// and the process then ends by the same signal, so the shell sees 128+n.
// SIGPIPE and SIGXFSZ are ignored, so that a closed pipe or a write past
// the file-size limit fails with EPIPE or EFBIG and is reported like any
// other failed write.
#pragma once

#include <signal.h>
#include <sys/types.h>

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

// The temporary file to remove if the run is ended. False when the path
// does not fit the handler's buffer.
bool watch_temp_file(const char *path);
void forget_temp_file();

// In a freshly forked child: every signal the run handles back to its
// default action, SIGPIPE ignored (so that a decoder whose warnings the run
// no longer reads carries on with EPIPE), every signal the caller left
// ignored still ignored (a hangup under nohup ends neither the run nor its
// decoder), and mask as the signal mask: the run's own before it forked,
// so that a signal the caller blocked stays blocked there too.
void reset_signals_in_child(const sigset_t *mask);
