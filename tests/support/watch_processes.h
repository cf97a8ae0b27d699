// SPDX-License-Identifier: Zlib
// Watching a running tintwalk's processes through /proc, as a user's
// second terminal would: which step of the run it has reached, and which
// of its processes outlive it. Every wait is bounded, and gives up as soon
// as the tool ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/run_tool.h"

// The whole of /proc/<pid>/<entry>; empty when it cannot be read, as once
// the process has gone.
std::string read_proc(pid_t pid, const std::string &entry);

// The processes whose parent is `parent`, zombies included, from /proc.
std::vector<pid_t> children_of(pid_t parent);

// The links of /proc/<pid>/fd: the paths of the files the process holds
// open, a deleted one's with " (deleted)" behind it.
std::vector<std::string> open_files(pid_t pid);

// Makes this process the one that orphans of its descendants are handed
// to, so that a decoder left behind by a tool that died is seen here.
bool become_subreaper();

// Call once the tool has been reaped. Waits up to `milliseconds` for every
// remaining child of this process (an orphaned decoder) to end, describes
// those still running then, and kills and reaps them all.
// Processes in `expected` (a server the test started) are left alone.
std::vector<std::string> stray_children(int milliseconds, const std::vector<pid_t> &expected = {});

// The tool's half-second display wait, the only sleep of a run.
bool wait_until_sleeping(running_tool *tool, int timeout_ms);

// A child of the tool under its seccomp filter: the decoder at work. Its
// pid, or -1.
pid_t wait_for_sandboxed_child(running_tool *tool, int timeout_ms);
