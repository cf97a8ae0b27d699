// SPDX-License-Identifier: Zlib
// Watching the save from the folder it writes into, as a user's second
// terminal would, bounded and giving up as soon as the tool ends.
#pragma once

#include <string>

#include "support/run_tool.h"

// The save, seen from the folder it writes into (that of the file it
// replaces, at the end of any link at the output name): an inotify
// descriptor to set up before the tool starts, then the wait for the new
// picture's file (an unnamed O_TMPFILE one, or a named ".tintwalk-" one),
// which also looks for it among the tool's open descriptors.
int watch_folder(const std::string &folder);
bool wait_for_save(int watch, const std::string &folder, running_tool *tool, int timeout_ms);
// Without waiting: whether the watch holds an event of the save's file.
// The kernel queues each event within the call that causes it, so false
// means the save had not begun when this was called.
bool save_event_queued(int watch);
