// SPDX-License-Identifier: Zlib
// Ending a run by a signal without leaving anything behind.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT end the run at once: the decoder
// child is killed and reaped, a half-written temporary file is removed, and
// the process then ends by the same signal, so the shell sees 128+n.
// SIGXFSZ is ignored, so that a write past the file-size limit fails with
// EFBIG and is reported like any other failed write.
#pragma once

#include <signal.h>
#include <sys/types.h>

// Call once SDL's video is up: SDL installs its own SIGINT and SIGTERM
// handlers there (they only queue a quit event that nothing reads).
void install_signal_handlers();

// Holds off the ending signals while the state below changes, so that a
// handler never sees a half-made update. end_signal_hold restores the mask
// that begin_signal_hold saved.
void begin_signal_hold(sigset_t *saved);
void end_signal_hold(const sigset_t *saved);

// The decoder child to kill if the run is ended; 0 for none.
void watch_child(pid_t child);
void forget_child();

// The temporary file to remove if the run is ended. False when the path
// does not fit the handler's buffer.
bool watch_temp_file(const char *path);
void forget_temp_file();

// In a freshly forked child: every signal back to its default action and
// none blocked.
void reset_signals_in_child();
