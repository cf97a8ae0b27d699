// SPDX-License-Identifier: Zlib
// The cell the decoder runs in once its picture is open.
#pragma once

// The decoder child's standard error, and the pipe it hands the picture
// back through.
inline constexpr int sandbox_error_fd = 2;
inline constexpr int sandbox_results_fd = 3;

// Tells the kernel to end the calling process first when memory runs
// short: a decoder told to make a huge picture is the likeliest cause.
// Best effort; a system without the setting loses nothing else.
void prefer_for_oom_kill();

// Cuts the calling process off from everything decoding does not need: no
// core file, at most cpu_seconds of CPU (or less where the user set less),
// no capabilities, no new privileges, and a seccomp filter that allows
// only memory management, reading, writing to the two descriptors above,
// and ending. A few harmless probes get an error back (a stat by path, an
// ioctl); any other system call (opening a file, a socket, a new process,
// a signal to anyone but itself, ...) kills the process with SIGSYS.
// Irreversible. Returns false, with errno set, when the cell could not be
// built; the caller must then not go on.
bool enter_sandbox(int cpu_seconds);
