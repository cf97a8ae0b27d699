// SPDX-License-Identifier: Zlib
// The cell the decoder child runs in once its picture is open: what it may
// still do, and what the kernel ends it for.
#pragma once

// The descriptors the filter lets it write to, sandbox_error_fd and
// sandbox_results_fd, are the channel's (decode/channel.h).
#include "decode/channel.h"
#include "io/failure.h"

// Tells the kernel to end the calling process first when memory runs
// short: a decoder told to make a huge picture is the likeliest cause.
// Best effort; a system without the setting loses nothing else.
void prefer_for_oom_kill();

// Cuts the calling process off from everything decoding does not need: no
// core file, at most cpu_seconds of CPU (or less where the user set less),
// ended by SIGXCPU (the run learns the kill limit from decode/child/child.h),
// no capabilities, no new privileges, and the seccomp filter of
// decode/child/filter_rules.h's table, which is the list of what the
// process may still do; any other system call kills it. Irreversible.
// Returns the failure of the call that stopped it when the cell could not
// be built, with its error number and no path or reason; the caller must
// then not go on.
failure enter_sandbox(int cpu_seconds);

