// SPDX-License-Identifier: Zlib
// The cell the decoder runs in once its picture is open.
#pragma once

// The decoder child's standard error, and the pipe it hands the picture
// back through.
inline constexpr int sandbox_error_fd = 2;
inline constexpr int sandbox_results_fd = 3;

// Cuts the calling process off from everything decoding does not need: no
// core file, at most cpu_seconds of CPU, no new privileges, and a seccomp
// filter that allows only memory management, reading, writing to the two
// descriptors above, and ending. Any other system call (opening a file, a
// socket, a new process, ...) kills the process with SIGSYS.
// Irreversible. Returns false, with errno set, when the cell could not be
// built; the caller must then not go on.
bool enter_sandbox(int cpu_seconds);
