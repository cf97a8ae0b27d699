// SPDX-License-Identifier: Zlib
// Which file an output name stands for, and whether the run may touch it.
#pragma once

#include <sys/stat.h>

#include <string>

// The file at the end of the chain of symbolic links at the output name
// (the name itself where it is none), which may not exist yet: the
// directory to open once ("." or a path ending in '/') and the name in it.
struct output_target {
    std::string dir;
    std::string name;
};

// Follows the links at path one at a time, refusing a link in a shared
// directory that may_use_in refuses. Returns the reason on failure,
// nullptr on success.
const char *find_target(const char *path, output_target *target);

// The tool's own rules for a sticky directory that anyone may write to,
// such as /tmp, where another user may have planted the name: a symbolic
// link, or an existing regular file, is used only if it belongs to the
// user running or to the directory's owner. Otherwise anyone could point
// another user's output at a file of theirs, or have the new file handed
// to them with their own name on it. The kernel has like rules of its own
// (fs.protected_symlinks, fs.protected_regular), which the tool's manual
// steps around and so keeps by hand, whatever the kernel is set to.
bool may_use_in(const struct stat &dir, const struct stat &file);
